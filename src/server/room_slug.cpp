/*
 * Turns a room name into a slug of lower-case ASCII letters, digits and hyphens. slugBase walks
 * the name byte by byte: it keeps letters and digits, folds some two-byte accented letters through
 * a position table, and collapses every other run of characters into one hyphen. newRoomSlug then
 * appends a hyphen and six random characters, lowercased.
 */
#include "server/room_slug.h"

#include <string_view>

#include "server/secrets.h"

namespace velmoriad::server {
namespace {

constexpr std::size_t kMaxBase = 40;

// Latin letters with accents (as UTF-8 after 0xC3) mapped to their base letter.
char foldLatin1(unsigned char second) {
  static constexpr std::string_view kFrom = "\x80\x81\x82\x83\x84\x85\x87\x88\x89\x8a\x8b\x8c\x8d\x8e\x8f\x91\x92\x93\x94\x95\x96\x99\x9a\x9b\x9c\x9d"
                                            "\xa0\xa1\xa2\xa3\xa4\xa5\xa7\xa8\xa9\xaa\xab\xac\xad\xae\xaf\xb1\xb2\xb3\xb4\xb5\xb6\xb9\xba\xbb\xbc\xbd\xbf";
  static constexpr std::string_view kTo = "aaaaaaceeeeiiiinooooouuuuy"
                                          "aaaaaaceeeeiiiinooooouuuuyy";
  // The byte's position in kFrom picks the letter at the same position in kTo; a byte not in the
  // table yields '\0', which slugBase treats as a separator.
  auto pos = kFrom.find(static_cast<char>(second));
  return pos == std::string_view::npos ? '\0' : kTo[pos];
}

}  // namespace

std::string slugBase(const std::string& name) {
  std::string out;
  // A separator only sets this flag, and the hyphen is written just before the next kept
  // character, never at the start; so " ¡Hola  Mundo!" gives "hola-mundo", with no leading,
  // doubled or trailing hyphen.
  bool pendingHyphen = false;
  auto put = [&](char c) {
    if (pendingHyphen && !out.empty()) out.push_back('-');
    pendingHyphen = false;
    out.push_back(c);
  };
  for (std::size_t i = 0; i < name.size() && out.size() < kMaxBase; ++i) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      put(static_cast<char>(c));
    } else if (c >= 'A' && c <= 'Z') {
      put(static_cast<char>(c - 'A' + 'a'));
    } else if (c == 0xC3 && i + 1 < name.size()) {
      char folded = foldLatin1(static_cast<unsigned char>(name[++i]));
      if (folded) {
        put(folded);
      } else {
        pendingHyphen = true;
      }
    } else {
      // Skip the continuation bytes of any other multi-byte character.
      while (c >= 0xC0 && i + 1 < name.size() && (static_cast<unsigned char>(name[i + 1]) & 0xC0) == 0x80) ++i;
      pendingHyphen = true;
    }
  }
  while (!out.empty() && out.back() == '-') out.pop_back();
  return out.empty() ? "sala" : out;
}

Result<std::string> newRoomSlug(const std::string& name) {
  auto suffix = randomRoomCode(6);
  // A failed draw is returned as it stands, so no slug is made without its random part.
  if (!suffix.ok()) return suffix;
  std::string tail = suffix.value;
  for (char& c : tail) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return Result<std::string>::success(slugBase(name) + "-" + tail);
}

}  // namespace velmoriad::server

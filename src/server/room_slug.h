#pragma once
// The slug of a permanent room: made once from its name, it becomes (in upper
// case) the code of the room's live session. It is lower-case ASCII letters,
// digits and hyphens, and always ends in a hyphen and a random part, so it is
// unique in practice, hard to guess for outsiders, and never looks like the
// four-character code of an ad-hoc room.
#include <string>

#include "common/error.h"

namespace velmoriad::server {

// The name's readable part: accents dropped, other characters turned into
// single hyphens, at most 40 characters; "sala" when nothing is left.
std::string slugBase(const std::string& name);

Result<std::string> newRoomSlug(const std::string& name);

}  // namespace velmoriad::server

#pragma once
// Form encoding ("application/x-www-form-urlencoded"), as used in the query of
// the authorisation request, the body of the token request and, by some
// providers, the token reply.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmoriad::app {

using FormValues = std::map<std::string, std::vector<std::string>>;

// "key=value&..." with the keys in ascending order and each key's values in
// their order; blanks become "+", everything outside the unreserved set is
// percent-encoded.
std::string formEncode(const FormValues& values);

// Nothing when a key or value holds a broken escape or a key holds ";".
// Empty pieces ("a=1&&b=2") are skipped; a piece without "=" has an empty value.
std::optional<FormValues> formDecode(std::string_view text);

}  // namespace velmoriad::app

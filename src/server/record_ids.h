#pragma once
// Identifiers of accounts, organisations, rooms and sections: random texts in
// the form of a UUID (version 4), so that they reveal neither order nor count.
#include <string>

#include "common/error.h"

namespace velmoriad::server {

Result<std::string> newRecordId();

// An organisation's invitation code: 8 characters from A-Z and 0-9.
Result<std::string> newInviteCode();

}  // namespace velmoriad::server

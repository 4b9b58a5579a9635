// The platform's secure credential store, holding the one secret Kluva keeps:
// the user's AI API key. macOS: a generic password in the login keychain.
// Linux: an item of the Secret Service, reached through libsecret.
//
// When no store can be reached (no keychain, no Secret Service on the session
// bus) storing a non-empty key fails and nothing is written anywhere, deleting
// succeeds without doing anything, and reading gives an empty key.
#pragma once

#include "base/error.h"

#include <chrono>
#include <string>
#include <string_view>

namespace kluva::keystore {

// The stored key, or empty when there is none or the store is out of reach.
// A locked store may ask the user to unlock it; the lookup gives up (and
// gives an empty key) after READ_LIMIT, so nothing waits for ever on a
// dialog nobody answers.
std::string read_api_key();
inline constexpr std::chrono::seconds READ_LIMIT { 60 };

// Whether a key is stored. Asks only whether the item exists, never for its
// secret, so a locked store is neither unlocked nor made to show a dialog.
bool has_api_key();

// Replaces the stored key; an empty key deletes the item.
Result<void> store_api_key(std::string_view key);

// Deletes the item; a missing item or an unreachable store is not an error.
Result<void> delete_api_key();

}

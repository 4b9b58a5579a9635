// The companion's HTTP calls to its own server on the loopback address.
#pragma once

#include "companion/companion.h"

#include <chrono>
#include <string>

namespace kluva::companion::http {

// Prepares the HTTP library once, before any thread uses it.
void initialise();

// A GET, or a POST with an empty body and "X-Kluva: 1", to `url` with the
// Host header set to `host`, no proxy and no Origin. Fails after `timeout`.
Answer fetch(std::string const& url, std::string const& host, bool post, std::chrono::milliseconds timeout);

}

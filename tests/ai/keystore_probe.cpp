// Drives the key store from a separate process, so each test can point it at
// its own Secret Service. "store" takes the key on standard input.
#include "platform/keystore.h"

#include <cstdio>
#include <iostream>
#include <iterator>
#include <string>

int main(int argc, char** argv)
{
    using namespace kluva;
    std::string command = argc > 1 ? argv[1] : "";
    if (command == "read") {
        std::cout << "[" << keystore::read_api_key() << "]\n";
        return 0;
    }
    Result<void> done;
    if (command == "store") {
        std::string key((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
        done = keystore::store_api_key(key);
    } else if (command == "delete") {
        done = keystore::delete_api_key();
    } else {
        std::cerr << "usage: ai_keystore_probe read|store|delete\n";
        return 2;
    }
    if (!done) {
        std::cout << "error: " << done.error().text() << "\n";
        return 1;
    }
    std::cout << "ok\n";
    return 0;
}

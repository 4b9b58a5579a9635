#include "platform/keystore.h"

#include <libsecret/secret.h>

#include <memory>

namespace kluva::keystore {

namespace {

// Items are found by these two attributes under Kluva's own schema, so other
// applications' items never match.
SecretSchema const SCHEMA = {
    "dev.kluva.AiApiKey",
    SECRET_SCHEMA_NONE,
    {
        { "service", SECRET_SCHEMA_ATTRIBUTE_STRING },
        { "account", SECRET_SCHEMA_ATTRIBUTE_STRING },
        { nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING },
    },
    0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
};

constexpr char const* SERVICE = "Kluva";
constexpr char const* ACCOUNT = "ai-api-key";
constexpr char const* LABEL = "Kluva AI API key";

struct ErrorFree {
    void operator()(GError* error) const { g_error_free(error); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;

// Errors that say the Secret Service itself is absent: no session bus, or a
// bus on which nobody provides (or can be started to provide) the service.
bool unreachable(GError const* error)
{
    if (error->domain == G_IO_ERROR)
        return true;
    if (error->domain == G_DBUS_ERROR) {
        switch (error->code) {
        case G_DBUS_ERROR_SERVICE_UNKNOWN:
        case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
        case G_DBUS_ERROR_NO_SERVER:
        case G_DBUS_ERROR_DISCONNECTED:
        case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
        case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
        case G_DBUS_ERROR_SPAWN_FAILED:
        case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
            return true;
        default:
            return false;
        }
    }
    return false;
}

}

std::string read_api_key()
{
    GError* raw = nullptr;
    gchar* secret = secret_password_lookup_sync(&SCHEMA, nullptr, &raw, "service", SERVICE, "account", ACCOUNT, nullptr);
    ErrorPtr error(raw);
    if (!secret)
        return {};
    std::string key(secret);
    // Wipes the secret's memory before freeing it.
    secret_password_free(secret);
    return key;
}

Result<void> store_api_key(std::string_view key)
{
    if (key.empty())
        return delete_api_key();
    std::string const copy(key);
    GError* raw = nullptr;
    gboolean stored = secret_password_store_sync(&SCHEMA, SECRET_COLLECTION_DEFAULT, LABEL, copy.c_str(), nullptr, &raw,
                                                 "service", SERVICE, "account", ACCOUNT, nullptr);
    ErrorPtr error(raw);
    if (stored)
        return {};
    std::string reason = error ? error->message : "unknown error";
    if (error && unreachable(error.get()))
        return fail("No secure credential store is available for the API key (" + reason + ")");
    return fail("Could not store the API key in the credential store (" + reason + ")");
}

Result<void> delete_api_key()
{
    GError* raw = nullptr;
    secret_password_clear_sync(&SCHEMA, nullptr, &raw, "service", SERVICE, "account", ACCOUNT, nullptr);
    ErrorPtr error(raw);
    // FALSE without an error means there was no item.
    if (!error || unreachable(error.get()))
        return {};
    return fail(std::string("Could not delete the API key from the credential store (") + error->message + ")");
}

}

#include "platform/keystore.h"

#include <libsecret/secret.h>

#include <dlfcn.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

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

// libsecret (and with it GLib and GIO, a dozen libraries) is loaded on the
// first use of the store rather than by every command at start-up.
struct Secret {
    decltype(&secret_password_lookup_sync) lookup;
    decltype(&secret_password_search_sync) search;
    decltype(&g_list_free_full) list_free_full;
    decltype(&g_object_unref) object_unref;
    decltype(&g_cancellable_new) cancellable_new;
    decltype(&g_cancellable_cancel) cancellable_cancel;
    decltype(&secret_password_store_sync) store;
    decltype(&secret_password_clear_sync) clear;
    decltype(&secret_password_free) free_password;
    decltype(&g_error_free) error_free;
    decltype(&g_io_error_quark) io_error_quark;
    decltype(&g_dbus_error_quark) dbus_error_quark;
};

template<typename F>
bool find(void* handle, char const* name, F& slot)
{
    void* symbol = ::dlsym(handle, name);
    slot = reinterpret_cast<F>(symbol);
    return symbol != nullptr;
}

Secret const* load()
{
    // Kept open for the life of the process, like any linked library.
    void* handle = ::dlopen("libsecret-1.so.0", RTLD_NOW | RTLD_LOCAL);
    if (!handle)
        return nullptr;
    static Secret api;
    bool const ok = find(handle, "secret_password_lookup_sync", api.lookup) && find(handle, "secret_password_search_sync", api.search)
        && find(handle, "g_list_free_full", api.list_free_full) && find(handle, "g_object_unref", api.object_unref)
        && find(handle, "g_cancellable_new", api.cancellable_new) && find(handle, "g_cancellable_cancel", api.cancellable_cancel)
        && find(handle, "secret_password_store_sync", api.store)
        && find(handle, "secret_password_clear_sync", api.clear) && find(handle, "secret_password_free", api.free_password)
        && find(handle, "g_error_free", api.error_free) && find(handle, "g_io_error_quark", api.io_error_quark)
        && find(handle, "g_dbus_error_quark", api.dbus_error_quark);
    return ok ? &api : nullptr;
}

Secret const* secret()
{
    static Secret const* const loaded = load();
    return loaded;
}

struct ErrorFree {
    void operator()(GError* error) const { secret()->error_free(error); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;

constexpr char const* NO_LIBRARY = "libsecret-1.so.0 could not be loaded";

// Errors that say the Secret Service itself is absent: no session bus, or a
// bus on which nobody provides (or can be started to provide) the service.
bool unreachable(GError const* error)
{
    if (error->domain == secret()->io_error_quark())
        return true;
    if (error->domain == secret()->dbus_error_quark()) {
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
    Secret const* api = secret();
    if (!api)
        return {};
    // The lookup runs here; a watchdog cancels it when the limit passes, which
    // also dismisses an unlock dialog still waiting for an answer.
    GCancellable* cancellable = api->cancellable_new();
    std::mutex lock;
    std::condition_variable done_signal;
    bool done = false;
    std::thread watchdog([&] {
        std::unique_lock guard(lock);
        if (!done_signal.wait_for(guard, READ_LIMIT, [&] { return done; }))
            api->cancellable_cancel(cancellable);
    });
    GError* raw = nullptr;
    gchar* found = api->lookup(&SCHEMA, cancellable, &raw, "service", SERVICE, "account", ACCOUNT, nullptr);
    {
        std::lock_guard guard(lock);
        done = true;
    }
    done_signal.notify_one();
    watchdog.join();
    api->object_unref(cancellable);
    ErrorPtr error(raw);
    if (!found)
        return {};
    std::string key(found);
    // Wipes the secret's memory before freeing it.
    api->free_password(found);
    return key;
}

bool has_api_key()
{
    Secret const* api = secret();
    if (!api)
        return false;
    GError* raw = nullptr;
    // Without SECRET_SEARCH_UNLOCK or SECRET_SEARCH_LOAD_SECRETS, locked items
    // are listed as they are: no prompt, no secret read.
    GList* items = api->search(&SCHEMA, SECRET_SEARCH_NONE, nullptr, &raw, "service", SERVICE, "account", ACCOUNT, nullptr);
    ErrorPtr error(raw);
    bool const found = items != nullptr;
    if (items)
        api->list_free_full(items, api->object_unref);
    return found;
}

Result<void> store_api_key(std::string_view key)
{
    if (key.empty())
        return delete_api_key();
    Secret const* api = secret();
    if (!api)
        return fail(std::string("No secure credential store is available for the API key (") + NO_LIBRARY + ")");
    std::string const copy(key);
    GError* raw = nullptr;
    gboolean stored = api->store(&SCHEMA, SECRET_COLLECTION_DEFAULT, LABEL, copy.c_str(), nullptr, &raw,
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
    Secret const* api = secret();
    if (!api)
        return {};
    GError* raw = nullptr;
    api->clear(&SCHEMA, nullptr, &raw, "service", SERVICE, "account", ACCOUNT, nullptr);
    ErrorPtr error(raw);
    // FALSE without an error means there was no item.
    if (!error || unreachable(error.get()))
        return {};
    return fail(std::string("Could not delete the API key from the credential store (") + error->message + ")");
}

}

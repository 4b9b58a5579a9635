/*
 * Keeps one API key as a generic password in the macOS keychain and lets callers read it, test for
 * it, replace it or remove it. The four entry points build the same base query, add what their own
 * request needs and hand it to the Security framework. Nothing is cached between calls, so they
 * can be made in any order and the keychain holds the only state. Reading reports trouble as an
 * empty string, while storing and deleting return an error that carries the system's text for the
 * status.
 */
#include "platform/keystore.h"

#include <CoreFoundation/CoreFoundation.h>
#include <Security/Security.h>

#include <utility>

namespace kluva::keystore {

namespace {

// Service and account together identify the item, so changing either one makes a key stored
// earlier impossible to find.
constexpr char const* SERVICE = "Kluva";
constexpr char const* ACCOUNT = "ai-api-key";

// Owns one CoreFoundation reference obtained from a Create or Copy function and releases it once.
// Copying is deleted because two owners would release the same reference twice.
template<typename T>
class Ref {
public:
    explicit Ref(T ref = nullptr) : ref_(ref) {}
    Ref(Ref const&) = delete;
    Ref& operator=(Ref const&) = delete;
    ~Ref()
    {
        // CFRelease must not be given null, which is what an unfilled Ref holds.
        if (ref_)
            CFRelease(ref_);
    }
    T get() const { return ref_; }
    // For functions that return an object through a pointer. The old value is overwritten without
    // being released, so use it on an empty Ref only.
    T* out() { return &ref_; }

private:
    T ref_;
};

CFStringRef make_string(char const* text)
{
    return CFStringCreateWithCString(kCFAllocatorDefault, text, kCFStringEncodingUTF8);
}

// The query that names Kluva's one generic password in the login keychain.
CFMutableDictionaryRef make_query(CFStringRef service, CFStringRef account)
{
    CFMutableDictionaryRef query = CFDictionaryCreateMutable(kCFAllocatorDefault, 0, &kCFTypeDictionaryKeyCallBacks,
                                                             &kCFTypeDictionaryValueCallBacks);
    // The CFType callbacks make the dictionary retain its values, so the query doesn't depend on
    // the caller's references to service and account.
    CFDictionarySetValue(query, kSecClass, kSecClassGenericPassword);
    CFDictionarySetValue(query, kSecAttrService, service);
    CFDictionarySetValue(query, kSecAttrAccount, account);
    return query;
}

// Statuses that mean there is no keychain to talk to.
bool unreachable(OSStatus status)
{
    return status == errSecNoDefaultKeychain || status == errSecNotAvailable || status == errSecInteractionNotAllowed;
}

// Falls back to the number when the system has no text or the text doesn't fit the buffer: status
// 7 would then read "OSStatus 7".
std::string describe(OSStatus status)
{
    Ref<CFStringRef> text(SecCopyErrorMessageString(status, nullptr));
    char buffer[512];
    if (text.get() && CFStringGetCString(text.get(), buffer, sizeof buffer, kCFStringEncodingUTF8))
        return buffer;
    return "OSStatus " + std::to_string(status);
}

}

std::string read_api_key()
{
    Ref<CFStringRef> service(make_string(SERVICE)), account(make_string(ACCOUNT));
    Ref<CFMutableDictionaryRef> query(make_query(service.get(), account.get()));
    CFDictionarySetValue(query.get(), kSecReturnData, kCFBooleanTrue);
    CFDictionarySetValue(query.get(), kSecMatchLimit, kSecMatchLimitOne);
    Ref<CFTypeRef> result;
    // A missing item, a refused prompt and an unavailable keychain all end here, so the caller
    // can't tell them apart.
    if (SecItemCopyMatching(query.get(), result.out()) != errSecSuccess || !result.get())
        return {};
    // The cast below is unchecked, so the type is confirmed first.
    if (CFGetTypeID(result.get()) != CFDataGetTypeID())
        return {};
    auto data = static_cast<CFDataRef>(result.get());
    // CFData has no terminating null, hence the explicit length. The bytes are copied before
    // result releases them.
    return std::string(reinterpret_cast<char const*>(CFDataGetBytePtr(data)), static_cast<std::size_t>(CFDataGetLength(data)));
}

bool has_api_key()
{
    Ref<CFStringRef> service(make_string(SERVICE)), account(make_string(ACCOUNT));
    Ref<CFMutableDictionaryRef> query(make_query(service.get(), account.get()));
    // Attributes only, and no user interface: a locked keychain answers with
    // a status instead of asking for its password.
    CFDictionarySetValue(query.get(), kSecReturnAttributes, kCFBooleanTrue);
    CFDictionarySetValue(query.get(), kSecMatchLimit, kSecMatchLimitOne);
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wdeprecated-declarations"
    // Its replacement needs an LAContext from Objective-C; this one still works.
    CFDictionarySetValue(query.get(), kSecUseAuthenticationUI, kSecUseAuthenticationUIFail);
#pragma clang diagnostic pop
    Ref<CFTypeRef> result;
    OSStatus const status = SecItemCopyMatching(query.get(), result.out());
    // The item is there, but the keychain would not show it without asking.
    return status == errSecSuccess || status == errSecInteractionNotAllowed;
}

Result<void> store_api_key(std::string_view key)
{
    // An empty key means "forget it", so an empty password is never written and an empty read
    // needs no second meaning.
    if (key.empty())
        return delete_api_key();
    Ref<CFStringRef> service(make_string(SERVICE)), account(make_string(ACCOUNT));
    Ref<CFDataRef> data(CFDataCreate(kCFAllocatorDefault, reinterpret_cast<UInt8 const*>(key.data()),
                                     static_cast<CFIndex>(key.size())));
    Ref<CFMutableDictionaryRef> query(make_query(service.get(), account.get()));
    Ref<CFMutableDictionaryRef> change(CFDictionaryCreateMutable(kCFAllocatorDefault, 0, &kCFTypeDictionaryKeyCallBacks,
                                                                 &kCFTypeDictionaryValueCallBacks));
    CFDictionarySetValue(change.get(), kSecValueData, data.get());
    // Update comes first because adding an item that already exists fails as a duplicate; only a
    // missing item leads to the add.
    OSStatus status = SecItemUpdate(query.get(), change.get());
    if (status == errSecItemNotFound) {
        // The same query now serves as the new item's attributes, so the added item is the one
        // later queries match.
        CFDictionarySetValue(query.get(), kSecValueData, data.get());
        status = SecItemAdd(query.get(), nullptr);
    }
    if (status == errSecSuccess)
        return {};
    if (unreachable(status))
        return fail("No secure credential store is available for the API key (" + describe(status) + ")");
    return fail("Could not store the API key in the credential store (" + describe(status) + ")");
}

Result<void> delete_api_key()
{
    Ref<CFStringRef> service(make_string(SERVICE)), account(make_string(ACCOUNT));
    Ref<CFMutableDictionaryRef> query(make_query(service.get(), account.get()));
    OSStatus status = SecItemDelete(query.get());
    // Deleting is idempotent: an absent item, or no keychain to hold one, counts as done.
    if (status == errSecSuccess || status == errSecItemNotFound || unreachable(status))
        return {};
    return fail("Could not delete the API key from the credential store (" + describe(status) + ")");
}

}

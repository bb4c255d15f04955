// The key lives in the login Keychain as a generic password of this application.
#include <CoreFoundation/CoreFoundation.h>
#include <Security/Security.h>

#include "platform/data_protection_keystore.h"

namespace tavren::keystore {

namespace {
// Service and account together name the single Keychain item, so changing either one makes a key
// stored earlier impossible to find.
constexpr const char *kService = "org.tavren.pro";
constexpr const char *kAccount = "settings-protection-key";

CFStringRef cfText(const char *text)
{
    return CFStringCreateWithCString(kCFAllocatorDefault, text, kCFStringEncodingUTF8);
}

// Builds the class, service and account that identify the item. load() and store() both start from
// it, so they address the same entry. The caller owns the dictionary and must release it.
CFMutableDictionaryRef baseQuery()
{
    CFMutableDictionaryRef query = CFDictionaryCreateMutable(
        kCFAllocatorDefault, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
    CFStringRef service = cfText(kService);
    CFStringRef account = cfText(kAccount);
    CFDictionarySetValue(query, kSecClass, kSecClassGenericPassword);
    CFDictionarySetValue(query, kSecAttrService, service);
    CFDictionarySetValue(query, kSecAttrAccount, account);
    // The dictionary retains its values through the CFType callbacks, so releasing here gives up
    // only the references cfText() created.
    CFRelease(service);
    CFRelease(account);
    return query;
}

// The number is kept in the text because the message may be absent, or may not fit the 256 bytes
// with its terminator; then the number stands alone.
std::string describe(OSStatus status)
{
    std::string text = "Keychain error " + std::to_string(status);
    if (CFStringRef message = SecCopyErrorMessageString(status, nullptr)) {
        char buffer[256];
        if (CFStringGetCString(message, buffer, sizeof buffer, kCFStringEncodingUTF8))
            text += std::string(": ") + buffer;
        CFRelease(message);
    }
    return text;
}
} // namespace

Result load()
{
    CFMutableDictionaryRef query = baseQuery();
    CFDictionarySetValue(query, kSecReturnData, kCFBooleanTrue);
    CFDictionarySetValue(query, kSecMatchLimit, kSecMatchLimitOne);
    CFTypeRef data = nullptr;
    // kSecReturnData makes the result a CFData object, which the cast below relies on. This
    // function owns it and releases it at the end.
    const OSStatus status = SecItemCopyMatching(query, &data);
    CFRelease(query);

    Result result;
    // Only this status means the Keychain answered and has no such item. Other failures become
    // Unavailable, so a refusal is not mistaken for an absent key.
    if (status == errSecItemNotFound) {
        result.status = Status::Missing;
    } else if (status != errSecSuccess || !data) {
        result.status = Status::Unavailable;
        result.error = describe(status);
    } else {
        auto bytes = static_cast<CFDataRef>(data);
        result.status = Status::Found;
        result.key.assign(reinterpret_cast<const char *>(CFDataGetBytePtr(bytes)),
                          size_t(CFDataGetLength(bytes)));
    }
    if (data)
        CFRelease(data);
    return result;
}

Result store(const std::string &key)
{
    CFMutableDictionaryRef query = baseQuery();
    // SecItemAdd refuses a duplicate of the same class, service and account, so an earlier item is
    // removed first. The result is ignored because finding nothing is normal on the first store.
    SecItemDelete(query);
    CFDataRef data =
        CFDataCreate(kCFAllocatorDefault, reinterpret_cast<const UInt8 *>(key.data()), CFIndex(key.size()));
    CFDictionarySetValue(query, kSecValueData, data);
    // Readable only while this user is logged in, and never synced to other devices.
    CFDictionarySetValue(query, kSecAttrAccessible, kSecAttrAccessibleWhenUnlockedThisDeviceOnly);
    const OSStatus status = SecItemAdd(query, nullptr);
    CFRelease(data);
    CFRelease(query);

    Result result;
    if (status != errSecSuccess) {
        result.status = Status::Unavailable;
        result.error = describe(status);
    } else {
        result.status = Status::Found;
        result.key = key;
    }
    return result;
}

} // namespace tavren::keystore

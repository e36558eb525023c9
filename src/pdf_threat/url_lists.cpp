// The data of the URL labels: public URL shorteners, the brands that
// phishing links imitate with the domains that are really theirs, top-level
// domains with a poor reputation, and the words of sign-in paths. A brand's
// domains hold every one of its domains that contains one of its keywords,
// so the brand's own links are never called an impersonation.
#include <array>

#include "src/pdf_threat/pdf_threat.hpp"

namespace halvoren::pdf_threat {

namespace {

// Fixed string tables, handed out through four accessors at the end as read-only spans over static
// storage, so a caller copies nothing and may keep a span while the program runs. Brand keyword
// and domain arrays come in pairs that a brand table joins under one display label. Hosts,
// keywords, top-level domains and path words are lower-case, and string_view compares
// case-sensitively, so text in another case does not equal them. Each array states its size: an
// extra entry fails to compile, while a missing one leaves an empty string_view, which a substring
// search finds in every text.
constexpr std::array<std::string_view, 18> kShorteners = {
    "t.co",    "t.ly",    "ow.ly",    "is.gd",     "rb.gy",      "po.st",       "bit.ly",      "goo.gl",  "buff.ly",
    "cutt.ly", "tiny.cc", "lnkd.in",  "trib.al",   "short.io",   "bitly.com",   "rebrand.ly",  "tinyurl.com",
    "shorturl.at"};

constexpr std::array<std::string_view, 12> kMicrosoftKeywords = {
    "microsoft", "office365", "office-365", "ms365", "msft", "msonline", "outlook", "onedrive", "sharepoint",
    "azure", "onmicrosoft", "teams-microsoft"};
constexpr std::array<std::string_view, 16> kMicrosoftDomains = {
    "microsoft.com", "microsoftonline.com", "microsoftonline-p.com", "office.com", "office365.com", "office.net",
    "outlook.com", "live.com", "onedrive.com", "sharepoint.com", "azure.com", "azureedge.net", "windows.net",
    "onmicrosoft.com", "msft.net", "msftauth.net"};

constexpr std::array<std::string_view, 6> kGoogleKeywords = {"google", "gmail", "gsuite", "googledrive", "googledocs",
                                                             "googleworkspace"};
// googlemail.com does not contain "gmail", but it does contain "google", so that keyword makes its
// entry here necessary.
constexpr std::array<std::string_view, 7> kGoogleDomains = {"google.com", "gmail.com", "googlemail.com", "googleapis.com",
                                                            "googleusercontent.com", "googledrive.com", "gsuite.com"};

constexpr std::array<std::string_view, 4> kAppleKeywords = {"apple", "icloud", "appleid", "itunes"};
constexpr std::array<std::string_view, 3> kAppleDomains = {"apple.com", "icloud.com", "itunes.com"};

constexpr std::array<std::string_view, 2> kAmazonKeywords = {"amazon", "aws"};
constexpr std::array<std::string_view, 9> kAmazonDomains = {"amazon.com", "amazonaws.com", "amazonses.com",
                                                            "awsstatic.com", "amazon.co.uk", "amazon.de",
                                                            "amazon.co.jp", "amazon.ca", "amazon.fr"};

constexpr std::array<std::string_view, 1> kPaypalKeywords = {"paypal"};
// paypalobjects.com contains the keyword but is a separate domain from paypal.com; without its
// entry it would look like an imitation.
constexpr std::array<std::string_view, 2> kPaypalDomains = {"paypal.com", "paypalobjects.com"};

constexpr std::array<std::string_view, 1> kDocusignKeywords = {"docusign"};
constexpr std::array<std::string_view, 2> kDocusignDomains = {"docusign.com", "docusign.net"};

constexpr std::array<std::string_view, 1> kAdobeKeywords = {"adobe"};
constexpr std::array<std::string_view, 4> kAdobeDomains = {"adobe.com", "adobe.io", "adobelogin.com", "adobesign.com"};

constexpr std::array<std::string_view, 1> kDropboxKeywords = {"dropbox"};
constexpr std::array<std::string_view, 2> kDropboxDomains = {"dropbox.com", "dropboxusercontent.com"};

constexpr std::array<std::string_view, 1> kLinkedinKeywords = {"linkedin"};
constexpr std::array<std::string_view, 2> kLinkedinDomains = {"linkedin.com", "linkedin.cn"};

constexpr std::array<std::string_view, 3> kMetaKeywords = {"facebook", "instagram", "whatsapp"};
// One label covers three keywords, so a domain of any of these services counts as genuine for all
// of them.
constexpr std::array<std::string_view, 6> kMetaDomains = {"facebook.com", "facebook.net", "fb.com", "instagram.com",
                                                          "whatsapp.com", "whatsapp.net"};

// Each row is the label, then the keywords, then the genuine domains. A new brand needs its two
// arrays, a row here and a larger array size.
const std::array<BrandEntry, 10> kBrands = {{
    {"Microsoft / Office 365", kMicrosoftKeywords, kMicrosoftDomains},
    {"Google", kGoogleKeywords, kGoogleDomains},
    {"Apple", kAppleKeywords, kAppleDomains},
    {"Amazon / AWS", kAmazonKeywords, kAmazonDomains},
    {"PayPal", kPaypalKeywords, kPaypalDomains},
    {"DocuSign", kDocusignKeywords, kDocusignDomains},
    {"Adobe", kAdobeKeywords, kAdobeDomains},
    {"Dropbox", kDropboxKeywords, kDropboxDomains},
    {"LinkedIn", kLinkedinKeywords, kLinkedinDomains},
    {"Meta / Facebook", kMetaKeywords, kMetaDomains},
}};

// Entries have no leading dot, so compare them with the bare last label of a host: "zip" for
// files.zip. "live" here is that label, unlike live.com above, whose last label is "com".
constexpr std::array<std::string_view, 31> kLowReputationTlds = {
    "tk",     "ml",    "ga",    "cf",     "gq",      "xyz",  "top",  "click", "icu",  "monster", "buzz",
    "country", "stream", "trade", "review", "loan",   "bid",  "win",  "men",   "racing", "online", "site",
    "live",   "world", "fit",   "rest",   "support", "lol",  "gdn",  "zip",   "mov"};

// Punctuation narrows some words: "auth/" is found in "oauth/token" but not in "author", and
// "secure-" in "secure-login" but not in "secured". "verification" is listed too because it does
// not contain "verify".
constexpr std::array<std::string_view, 24> kCredentialPortalWords = {
    "login",  "signin",  "sign-in",  "logon",   "log-on",        "authenticate",   "auth/",          "authorize",
    "verify", "verification", "validate", "mfa", "2fa",          "two-factor",     "secure-",        "session",
    "reset-password", "password-reset", "update-account", "confirm-account", "billing-update", "payment-update",
    "unlock-account", "reactivate"};

}  // namespace

std::span<const std::string_view> url_shortener_hosts() { return kShorteners; }
std::span<const BrandEntry> brand_table() { return kBrands; }
std::span<const std::string_view> low_reputation_tlds() { return kLowReputationTlds; }
std::span<const std::string_view> credential_portal_words() { return kCredentialPortalWords; }

}  // namespace halvoren::pdf_threat

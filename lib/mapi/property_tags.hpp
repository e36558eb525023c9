/*
 * Compile-time constants without state or functions: one set of property ids and one of value
 * types. A 32-bit tag joins one of each, so a subject stored as UTF-16 has the tag 0x0037001F,
 * with kSubject in the high half and kUnicode in the low half. Being inline, the constants can be
 * included from many source files without duplicate definitions.
 */
#pragma once
// The MAPI property ids and value types the readers name, in one place: code
// reads `prop::kSenderSmtpAddress`, never 0x5D01. Ids are the 16-bit
// property id (the high half of a property tag); types the low half.
#include <cstdint>

namespace halvoren::mapi {

namespace prop {
// Message envelope
inline constexpr std::uint16_t kImportance = 0x0017;
inline constexpr std::uint16_t kMessageClass = 0x001A;
inline constexpr std::uint16_t kSensitivity = 0x0036;
inline constexpr std::uint16_t kSubject = 0x0037;
inline constexpr std::uint16_t kClientSubmitTime = 0x0039;
inline constexpr std::uint16_t kSentRepresentingName = 0x0042;
inline constexpr std::uint16_t kStartDate = 0x0060;
inline constexpr std::uint16_t kEndDate = 0x0061;
inline constexpr std::uint16_t kSentRepresentingEmailAddress = 0x0065;
inline constexpr std::uint16_t kConversationIndex = 0x0071;
inline constexpr std::uint16_t kTransportMessageHeaders = 0x007D;
// An integer that sorts recipients: 1 for To, 2 for Cc, 3 for Bcc.
inline constexpr std::uint16_t kRecipientType = 0x0C15;
inline constexpr std::uint16_t kSenderName = 0x0C1A;
inline constexpr std::uint16_t kSenderAddrType = 0x0C1E;
inline constexpr std::uint16_t kSenderEmailAddress = 0x0C1F;
inline constexpr std::uint16_t kDisplayBcc = 0x0E02;
inline constexpr std::uint16_t kDisplayCc = 0x0E03;
inline constexpr std::uint16_t kDisplayTo = 0x0E04;
inline constexpr std::uint16_t kMessageDeliveryTime = 0x0E06;
// A set of bits: test single flags with a mask, do not compare the whole value.
inline constexpr std::uint16_t kMessageFlags = 0x0E07;
inline constexpr std::uint16_t kMessageSize = 0x0E08;
inline constexpr std::uint16_t kHasAttachments = 0x0E1B;
inline constexpr std::uint16_t kAttachSize = 0x0E20;
// Bodies
inline constexpr std::uint16_t kBody = 0x1000;
// Holds compressed bytes, not RTF text, so the value must be expanded before an RTF parser sees
// it.
inline constexpr std::uint16_t kRtfCompressed = 0x1009;
inline constexpr std::uint16_t kHtml = 0x1013;
inline constexpr std::uint16_t kInternetMessageId = 0x1035;
// The message id of the original message a reply or resend includes.
inline constexpr std::uint16_t kOriginalMessageId = 0x1046;
// Recipients, attachments, contacts
inline constexpr std::uint16_t kDisplayName = 0x3001;
inline constexpr std::uint16_t kEmailAddress = 0x3003;
inline constexpr std::uint16_t kCreationTime = 0x3007;
inline constexpr std::uint16_t kLastModificationTime = 0x3008;
// The id alone does not settle the content: with kBinary it is the file's bytes, with kObject an
// embedded message or storage.
inline constexpr std::uint16_t kAttachDataBinary = 0x3701;
inline constexpr std::uint16_t kAttachFilename = 0x3704;
inline constexpr std::uint16_t kAttachMethod = 0x3705;
inline constexpr std::uint16_t kAttachLongFilename = 0x3707;
inline constexpr std::uint16_t kAttachMimeTag = 0x370E;
inline constexpr std::uint16_t kContentCount = 0x3602;
inline constexpr std::uint16_t kSmtpAddress = 0x39FE;
inline constexpr std::uint16_t kGivenName = 0x3A06;
inline constexpr std::uint16_t kBusinessTelephoneNumber = 0x3A08;
inline constexpr std::uint16_t kHomeTelephoneNumber = 0x3A09;
inline constexpr std::uint16_t kStreetAddress = 0x3A15;
inline constexpr std::uint16_t kCompanyName = 0x3A16;
inline constexpr std::uint16_t kTitle = 0x3A17;
inline constexpr std::uint16_t kDepartmentName = 0x3A18;
inline constexpr std::uint16_t kSurname = 0x3A11;
inline constexpr std::uint16_t kMobileTelephoneNumber = 0x3A1C;
inline constexpr std::uint16_t kBusinessFaxNumber = 0x3A24;
// Code pages of 8-bit text
inline constexpr std::uint16_t kInternetCodepage = 0x3FDE;
// Code page of the message's String8 properties. It can differ from kInternetCodepage, which
// belongs to the Internet form of the body.
inline constexpr std::uint16_t kMessageCodepage = 0x3FFD;
// SMTP forms of the sender
inline constexpr std::uint16_t kSenderSmtpAddress = 0x5D01;
inline constexpr std::uint16_t kSentRepresentingSmtpAddress = 0x5D02;
}  // namespace prop

namespace type {
inline constexpr std::uint16_t kShort = 0x0002;
inline constexpr std::uint16_t kLong = 0x0003;
inline constexpr std::uint16_t kBoolean = 0x000B;
// The value is an embedded object, not inline data.
inline constexpr std::uint16_t kObject = 0x000D;
inline constexpr std::uint16_t kInteger64 = 0x0014;
// Bytes in some code page: they cannot be read as text until that code page is known, unlike
// kUnicode, which is UTF-16LE.
inline constexpr std::uint16_t kString8 = 0x001E;
inline constexpr std::uint16_t kUnicode = 0x001F;
// A 64-bit FILETIME: 100-nanosecond steps since 1601, in UTC.
inline constexpr std::uint16_t kSystime = 0x0040;
inline constexpr std::uint16_t kBinary = 0x0102;
}  // namespace type

}  // namespace halvoren::mapi

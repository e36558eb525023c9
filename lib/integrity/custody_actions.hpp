#pragma once
// The action words of the chain-of-custody log. Each is a fixed text chosen
// by the recording code, never built from outside data.
#include <array>
#include <string_view>

namespace halvoren::integrity {

// The custody log itself.
inline constexpr std::string_view kActionOpenFile = "OPEN_FILE";
inline constexpr std::string_view kActionCustodySegmentOpened = "CUSTODY_SEGMENT_OPENED";
// Names a log kept for the same evidence under an earlier key (target: that
// log's file name).
inline constexpr std::string_view kActionCustodyPreviousLog = "CUSTODY_PREVIOUS_LOG";
// First entry of a segment opened after one that was found without its seal
// (target: that segment's file name; detail "segment={m} bytes={len}
// sha256={hex} entries={k}").
inline constexpr std::string_view kActionCustodySegmentFoundUnsealed = "CUSTODY_SEGMENT_FOUND_UNSEALED";
// The installation's signing key was made (target: its file name; detail
// "fingerprint={fp}").
inline constexpr std::string_view kActionCustodyKeyCreated = "CUSTODY_KEY_CREATED";

// Opening evidence and browsing.
inline constexpr std::string_view kActionOpenMsg = "OPEN_MSG";
inline constexpr std::string_view kActionOpenEml = "OPEN_EML";
inline constexpr std::string_view kActionOpenOlm = "OPEN_OLM";
inline constexpr std::string_view kActionSalvageOlm = "SALVAGE_OLM";
inline constexpr std::string_view kActionOpenLocked = "OPEN_LOCKED";
// A store opened although its header disagrees with the file (detail: what
// disagrees, e.g. "index_references_inconsistent tree=node header_bid=0x..
// page_bid=0x..").
inline constexpr std::string_view kActionHeaderWarning = "HEADER_WARNING";
inline constexpr std::string_view kActionSalvageCandidate = "SALVAGE_CANDIDATE";
inline constexpr std::string_view kActionOpenModernOst = "OPEN_MODERN_OST";
inline constexpr std::string_view kActionOpenEmailFolder = "OPEN_EMAIL_FOLDER";
inline constexpr std::string_view kActionViewFolder = "VIEW_FOLDER";
inline constexpr std::string_view kActionViewEmail = "VIEW_EMAIL";
inline constexpr std::string_view kActionMarkEmail = "MARK_EMAIL";
inline constexpr std::string_view kActionUnmarkEmail = "UNMARK_EMAIL";
inline constexpr std::string_view kActionMarkEmailBulk = "MARK_EMAIL_BULK";
inline constexpr std::string_view kActionUnmarkEmailBulk = "UNMARK_EMAIL_BULK";
inline constexpr std::string_view kActionMarkRange = "MARK_RANGE";
inline constexpr std::string_view kActionUnmarkRange = "UNMARK_RANGE";
inline constexpr std::string_view kActionMarkMessage = "MARK_MESSAGE";
inline constexpr std::string_view kActionUnmarkMessage = "UNMARK_MESSAGE";

// Reading pane and message actions.
inline constexpr std::string_view kActionViewMessage = "VIEW_MESSAGE";
inline constexpr std::string_view kActionOpenMapiExplorer = "OPEN_MAPI_EXPLORER";
inline constexpr std::string_view kActionOpenSafeView = "OPEN_SAFE_VIEW";
inline constexpr std::string_view kActionExtractMessage = "EXTRACT_MESSAGE";
inline constexpr std::string_view kActionTranscribeAudio = "TRANSCRIBE_AUDIO";
inline constexpr std::string_view kActionAnalyzeImage = "ANALYZE_IMAGE";
inline constexpr std::string_view kActionAnalyzeVideo = "ANALYZE_VIDEO";
inline constexpr std::string_view kActionOpenPdfInHalvorenPdfViewer = "OPEN_PDF_IN_HALVOREN_PDF_VIEWER";
inline constexpr std::string_view kActionOpenPdfInNonhalvorenHandler = "OPEN_PDF_IN_NONHALVOREN_HANDLER";

// Attachments.
inline constexpr std::string_view kActionSaveAttachment = "SAVE_ATTACHMENT";
inline constexpr std::string_view kActionSaveAttachmentFailed = "SAVE_ATTACHMENT_FAILED";
inline constexpr std::string_view kActionFolderAttachments = "FOLDER_ATTACHMENTS";
inline constexpr std::string_view kActionExtractAttachmentsBegin = "EXTRACT_ATTACHMENTS_BEGIN";
inline constexpr std::string_view kActionFolderManifest = "FOLDER_MANIFEST";

// Navigation from result lists.
inline constexpr std::string_view kActionNavToMessage = "NAV_TO_MESSAGE";
inline constexpr std::string_view kActionNavFromYaraResult = "NAV_FROM_YARA_RESULT";
inline constexpr std::string_view kActionNavToMessageModernOst = "NAV_TO_MESSAGE_MODERN_OST";
inline constexpr std::string_view kActionNavFromYaraResultModernOst = "NAV_FROM_YARA_RESULT_MODERN_OST";
inline constexpr std::string_view kActionNavToMessageEmailFolder = "NAV_TO_MESSAGE_EMAIL_FOLDER";
inline constexpr std::string_view kActionNavFromScanResultEmailFolder = "NAV_FROM_SCAN_RESULT_EMAIL_FOLDER";

// Archive search.
inline constexpr std::string_view kActionArchiveSearchBegin = "ARCHIVE_SEARCH_BEGIN";
inline constexpr std::string_view kActionArchiveSearchJump = "ARCHIVE_SEARCH_JUMP";
inline constexpr std::string_view kActionArchiveSearchExportBegin = "ARCHIVE_SEARCH_EXPORT_BEGIN";
// The hit export ended: what was written and the SHA-256 of its PST and
// manifest (archive_search::export_done_detail).
inline constexpr std::string_view kActionArchiveSearchExportDone = "ARCHIVE_SEARCH_EXPORT_DONE";

// Modern OST reader.
inline constexpr std::string_view kActionOpenFolderModernOst = "OPEN_FOLDER_MODERN_OST";
inline constexpr std::string_view kActionViewMessageModernOst = "VIEW_MESSAGE_MODERN_OST";

// Recovery and salvage.
inline constexpr std::string_view kActionBeginDeletedRecovery = "BEGIN_DELETED_RECOVERY";
inline constexpr std::string_view kActionRunDeletedRecovery = "RUN_DELETED_RECOVERY";
inline constexpr std::string_view kActionRecoveryComplete = "RECOVERY_COMPLETE";
inline constexpr std::string_view kActionExportRecoveryResults = "EXPORT_RECOVERY_RESULTS";
// A run that took up the saved checkpoint (methods reused whole or resumed
// at a saved cursor), or found one it could not use and so started afresh.
inline constexpr std::string_view kActionRecoveryCheckpointReused = "RECOVERY_CHECKPOINT_REUSED";
inline constexpr std::string_view kActionRecoveryCheckpointRefused = "RECOVERY_CHECKPOINT_REFUSED";
inline constexpr std::string_view kActionSaveRecoveredBytes = "SAVE_RECOVERED_BYTES";
inline constexpr std::string_view kActionSalvageStart = "SALVAGE_START";
inline constexpr std::string_view kActionSalvageDone = "SALVAGE_DONE";
inline constexpr std::string_view kActionSalvageSaveAttachment = "SALVAGE_SAVE_ATTACHMENT";

// Threat scanning.
inline constexpr std::string_view kActionThreatScanBegin = "THREAT_SCAN_BEGIN";
inline constexpr std::string_view kActionThreatScanComplete = "THREAT_SCAN_COMPLETE";
inline constexpr std::string_view kActionExportThreatCsv = "EXPORT_THREAT_CSV";
// A saved scan shown again instead of scanning, or one that could not be
// read and so was not used.
inline constexpr std::string_view kActionThreatScanReused = "THREAT_SCAN_REUSED";
inline constexpr std::string_view kActionThreatCheckpointRefused = "THREAT_CHECKPOINT_REFUSED";

// Sensitive-data scan.
inline constexpr std::string_view kActionYaraScanBegin = "YARA_SCAN_BEGIN";
inline constexpr std::string_view kActionRunYaraScan = "RUN_YARA_SCAN";
// A scan that did not run (the rule text did not compile, the evidence did
// not open again): "error={text}".
inline constexpr std::string_view kActionRunYaraScanFailed = "RUN_YARA_SCAN_FAILED";
inline constexpr std::string_view kActionExportYaraResults = "EXPORT_YARA_RESULTS";

// Media and local models.
inline constexpr std::string_view kActionMediaIndexBegin = "MEDIA_INDEX_BEGIN";
inline constexpr std::string_view kActionMediaIndexDone = "MEDIA_INDEX_DONE";
inline constexpr std::string_view kActionEnrichBegin = "ENRICH_BEGIN";
inline constexpr std::string_view kActionEnrichDone = "ENRICH_DONE";
inline constexpr std::string_view kActionTranscribeAudioDone = "TRANSCRIBE_AUDIO_DONE";
inline constexpr std::string_view kActionTranscribeAudioFailed = "TRANSCRIBE_AUDIO_FAILED";
inline constexpr std::string_view kActionModelDownloadBegin = "MODEL_DOWNLOAD_BEGIN";
inline constexpr std::string_view kActionModelDownloadDone = "MODEL_DOWNLOAD_DONE";
// A Describe's outcome (its start is ANALYZE_IMAGE or ANALYZE_VIDEO).
inline constexpr std::string_view kActionAnalyzeMediaDone = "ANALYZE_MEDIA_DONE";
inline constexpr std::string_view kActionAnalyzeMediaFailed = "ANALYZE_MEDIA_FAILED";

// Timeline.
inline constexpr std::string_view kActionRunTimelineArchiveScan = "RUN_TIMELINE_ARCHIVE_SCAN";

// Marks and review.
inline constexpr std::string_view kActionMarkedOpenArchive = "MARKED_OPEN_ARCHIVE";
inline constexpr std::string_view kActionExportMarked = "EXPORT_MARKED";
inline constexpr std::string_view kActionExportMarkedDone = "EXPORT_MARKED_DONE";
inline constexpr std::string_view kActionImportReviewMarks = "IMPORT_REVIEW_MARKS";

// Cross-archive search.
inline constexpr std::string_view kActionCrossPstIndexAdded = "CROSS_PST_INDEX_ADDED";
inline constexpr std::string_view kActionCrossPstIndexedWith = "CROSS_PST_INDEXED_WITH";
inline constexpr std::string_view kActionCrossPstBodyScan = "CROSS_PST_BODY_SCAN";
inline constexpr std::string_view kActionCrossPstOpenArchive = "CROSS_PST_OPEN_ARCHIVE";
inline constexpr std::string_view kActionCrossPstExportBegin = "CROSS_PST_EXPORT_BEGIN";
inline constexpr std::string_view kActionCrossPstExportDone = "CROSS_PST_EXPORT_DONE";

// Reports.
inline constexpr std::string_view kActionGenerateReport = "GENERATE_REPORT";
inline constexpr std::string_view kActionReportJobBegin = "REPORT_JOB_BEGIN";
inline constexpr std::string_view kActionReportJobDone = "REPORT_JOB_DONE";
inline constexpr std::string_view kActionOpenReportArtifact = "OPEN_REPORT_ARTIFACT";
inline constexpr std::string_view kActionRemoveFromReport = "REMOVE_FROM_REPORT";

// Exports.
inline constexpr std::string_view kActionExportBegin = "EXPORT_BEGIN";
inline constexpr std::string_view kActionExport = "EXPORT";
inline constexpr std::string_view kActionExportFailed = "EXPORT_FAILED";
inline constexpr std::string_view kActionExportWithheld = "EXPORT_WITHHELD";
inline constexpr std::string_view kActionExportMbox = "EXPORT_MBOX";
inline constexpr std::string_view kActionExportPst = "EXPORT_PST";
inline constexpr std::string_view kActionBuildVerifiableContainer = "BUILD_VERIFIABLE_CONTAINER";
inline constexpr std::string_view kActionTsaTimestamp = "TSA_TIMESTAMP";

// Problem reports.
inline constexpr std::string_view kActionMessageDiagnosticSubmitted = "MESSAGE_DIAGNOSTIC_SUBMITTED";
inline constexpr std::string_view kActionUnsupportedFormatSampleSubmitted = "UNSUPPORTED_FORMAT_SAMPLE_SUBMITTED";
inline constexpr std::string_view kActionCrashLogSubmitAttempt = "CRASH_LOG_SUBMIT_ATTEMPT";
// A job whose begin line was written and that was stopped by closing its
// evidence or quitting before its own end line (target: the begin line's;
// detail: "job=<begin action> stopped=<why> done=<what it had done>").
inline constexpr std::string_view kActionJobStopped = "JOB_STOPPED";

// The begin line of each job kind and the lines that end it when it runs
// to its end; a job whose begin line has no end line by the time its
// evidence closes or the program quits gets a JOB_STOPPED line.
struct CustodyJobLines {
  std::string_view begin;
  std::array<std::string_view, 3> ends;
};

// The first MiB of an unopenable file saved for a support e-mail (target:
// the saved path; detail: "bytes=<n> sha256=<hex>").
inline constexpr std::string_view kActionUnsupportedFormatSampleSaved = "UNSUPPORTED_FORMAT_SAMPLE_SAVED";

inline constexpr std::array<std::string_view, 108> kAllCustodyActions{
    kActionJobStopped,
    kActionOpenFile,
    kActionCustodySegmentOpened,
    kActionCustodyPreviousLog,
    kActionCustodySegmentFoundUnsealed,
    kActionCustodyKeyCreated,
    kActionOpenMsg,
    kActionOpenEml,
    kActionOpenOlm,
    kActionSalvageOlm,
    kActionOpenLocked,
    kActionHeaderWarning,
    kActionSalvageCandidate,
    kActionOpenModernOst,
    kActionOpenEmailFolder,
    kActionViewFolder,
    kActionViewEmail,
    kActionMarkEmail,
    kActionUnmarkEmail,
    kActionMarkEmailBulk,
    kActionUnmarkEmailBulk,
    kActionMarkRange,
    kActionUnmarkRange,
    kActionMarkMessage,
    kActionUnmarkMessage,
    kActionViewMessage,
    kActionOpenMapiExplorer,
    kActionOpenSafeView,
    kActionExtractMessage,
    kActionTranscribeAudio,
    kActionAnalyzeImage,
    kActionAnalyzeVideo,
    kActionOpenPdfInHalvorenPdfViewer,
    kActionOpenPdfInNonhalvorenHandler,
    kActionSaveAttachment,
    kActionSaveAttachmentFailed,
    kActionFolderAttachments,
    kActionExtractAttachmentsBegin,
    kActionFolderManifest,
    kActionNavToMessage,
    kActionNavFromYaraResult,
    kActionNavToMessageModernOst,
    kActionNavFromYaraResultModernOst,
    kActionNavToMessageEmailFolder,
    kActionNavFromScanResultEmailFolder,
    kActionArchiveSearchBegin,
    kActionArchiveSearchJump,
    kActionArchiveSearchExportBegin,
    kActionArchiveSearchExportDone,
    kActionOpenFolderModernOst,
    kActionViewMessageModernOst,
    kActionBeginDeletedRecovery,
    kActionRunDeletedRecovery,
    kActionRecoveryComplete,
    kActionExportRecoveryResults,
    kActionRecoveryCheckpointReused,
    kActionRecoveryCheckpointRefused,
    kActionSaveRecoveredBytes,
    kActionSalvageStart,
    kActionSalvageDone,
    kActionSalvageSaveAttachment,
    kActionThreatScanBegin,
    kActionThreatScanComplete,
    kActionExportThreatCsv,
    kActionThreatScanReused,
    kActionThreatCheckpointRefused,
    kActionYaraScanBegin,
    kActionRunYaraScan,
    kActionRunYaraScanFailed,
    kActionExportYaraResults,
    kActionMediaIndexBegin,
    kActionMediaIndexDone,
    kActionEnrichBegin,
    kActionEnrichDone,
    kActionTranscribeAudioDone,
    kActionTranscribeAudioFailed,
    kActionModelDownloadBegin,
    kActionModelDownloadDone,
    kActionAnalyzeMediaDone,
    kActionAnalyzeMediaFailed,
    kActionRunTimelineArchiveScan,
    kActionMarkedOpenArchive,
    kActionExportMarked,
    kActionExportMarkedDone,
    kActionImportReviewMarks,
    kActionCrossPstIndexAdded,
    kActionCrossPstIndexedWith,
    kActionCrossPstBodyScan,
    kActionCrossPstOpenArchive,
    kActionCrossPstExportBegin,
    kActionCrossPstExportDone,
    kActionGenerateReport,
    kActionReportJobBegin,
    kActionReportJobDone,
    kActionOpenReportArtifact,
    kActionRemoveFromReport,
    kActionExportBegin,
    kActionExport,
    kActionExportFailed,
    kActionExportWithheld,
    kActionExportMbox,
    kActionExportPst,
    kActionBuildVerifiableContainer,
    kActionTsaTimestamp,
    kActionMessageDiagnosticSubmitted,
    kActionUnsupportedFormatSampleSubmitted,
    kActionCrashLogSubmitAttempt,
    kActionUnsupportedFormatSampleSaved,
};

inline constexpr std::array<CustodyJobLines, 11> kCustodyJobLines{{
    {kActionMediaIndexBegin, {kActionMediaIndexDone}},
    {kActionEnrichBegin, {kActionEnrichDone}},
    {kActionThreatScanBegin, {kActionThreatScanComplete}},
    {kActionYaraScanBegin, {kActionRunYaraScan, kActionRunYaraScanFailed}},
    {kActionExtractAttachmentsBegin, {kActionFolderAttachments}},
    {kActionModelDownloadBegin, {kActionModelDownloadDone}},
    {kActionReportJobBegin, {kActionReportJobDone}},
    {kActionExportBegin, {kActionExport, kActionExportFailed, kActionExportWithheld}},
    {kActionBeginDeletedRecovery, {kActionRecoveryComplete}},
    {kActionSalvageStart, {kActionSalvageDone}},
    {kActionExportMarked, {kActionExportMarkedDone}},
}};

// Whether `action` is one of the words above (the custody sink refuses any
// other).
constexpr bool is_declared_custody_action(std::string_view action) {
  for (std::string_view w : kAllCustodyActions)
    if (w == action) return true;
  return false;
}

}  // namespace halvoren::integrity

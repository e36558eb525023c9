// Received lines of real messages read by their grammar: each line as an
// independent reader stores it (Python's email for EML files, olefile for
// the transport headers of MSG files, pypff for a PST message's), against
// the hop the line itself states: a large web-mail provider's hops, a
// corporate Exchange chain, Postfix, sendmail, Exim, qmail, XMail, the
// Hunnysoft set, and comments that name no host.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "lib/testing/python_peer.hpp"
#include "lib/testing/testing.hpp"
#include "src/mail_headers/block.hpp"

namespace fs = std::filesystem;
using namespace halvoren;

namespace {

// Every Received value of each file, unfolded: {file: [value, ...]}.
constexpr const char* kReceivedValues = R"PY(
import sys, json, email
out = {}
def values(text):
    m = email.message_from_string(text)
    return [' '.join(str(v).split()) for v in (m.get_all('Received') or [])]
for path in sys.argv[2:]:
    full = sys.argv[1] + '/' + path
    got = []
    if path.endswith('.eml'):
        got = values(open(full, 'rb').read().decode('latin-1'))
    elif path.endswith('.msg'):
        import olefile
        o = olefile.OleFileIO(full)
        for name, enc in (('__substg1.0_007D001F', 'utf-16-le'), ('__substg1.0_007D001E', 'latin-1')):
            if o.exists(name): got = values(o.openstream(name).read().decode(enc, 'replace'))
    elif path.endswith('.pst'):
        import pypff
        f = pypff.file(); f.open(full)
        def walk(folder):
            for i in range(folder.number_of_sub_messages):
                t = folder.get_sub_message(i).transport_headers
                if t: got.extend(values(t))
            for i in range(folder.number_of_sub_folders): walk(folder.get_sub_folder(i))
        walk(f.get_root_folder())
    out[path] = got
print(json.dumps(out))
)PY";

// An empty optional is an expectation too: the hop must then have no such value. This is how rows
// state that a comment names no host.
struct Case {
  const char* file;
  const char* starts;  // the first line of the file's Received values that starts so
  std::optional<std::string> from, rdns, ip, by, with;
};

using S = std::optional<std::string>;
// Must stay above the table, which copies it: objects of one source file are initialised in the
// order of their definition.
const S none;

// Values are expected as the line writes them, so a reverse-DNS name keeps its trailing dot and a
// bracketed literal after "from" keeps its brackets, while the address itself is bare, without
// brackets or port. The with value is one word unless it is bracketed, in which case it is taken
// whole. An address after "from" serves as the hop's address when no comment gives another;
// otherwise the one in the comment wins. In the row that starts with a parenthesis, "by uid" is
// part of a comment and gives no by value.
const Case kCases[] = {
    // A large web-mail provider's last, internal hop: no from clause at all.
    {"eml/nodemailer/nodemailer.eml", "by 10.28.50.2 with SMTP id", none, none, none, "10.28.50.2", "SMTP"},
    {"eml/nodemailer/nodemailer.eml", "from srs1.zonevs.eu", "srs1.zonevs.eu", "srs1.zonevs.eu.", "217.146.68.191",
     "mx.google.com", "ESMTPS"},
    {"eml/nodemailer/nodemailer.eml", "from host29.guest.zone.eu", "host29.guest.zone.eu", none, "217.146.66.6",
     "srs1.zonevs.eu", "ESMTP"},
    {"eml/mikel-mail/attachment_emails/attachment_pdf.eml", "by 10.54.96.19", none, none, none, "10.54.96.19", "SMTP"},
    {"eml/mikel-mail/attachment_emails/attachment_pdf.eml", "from xxx.xxxxx.com ([127.0.0.1]) by localhost",
     "xxx.xxxxx.com", none, "127.0.0.1", "localhost", "LMTP"},
    {"eml/mikel-mail/attachment_emails/attachment_pdf.eml", "from xxx.xxxxx.com (xxx.xxxxx.com [64.233.184.203])",
     "xxx.xxxxx.com", "xxx.xxxxx.com", "64.233.184.203", "xxx.xxxxx.com", "ESMTP"},
    {"eml/mimekit/dkim/multipart-no-end-boundary.eml", "from mail-wm0-x22d.google.com", "mail-wm0-x22d.google.com",
     "mail-wm0-x22d.google.com.", none, "mx.google.com", "ESMTPS"},
    // Postfix with TLS comments holding " with " and nested parentheses.
    {"eml/mikel-mail/multi_charset/japanese_attachment_long_name.eml", "from [192.168.4.253]", "[192.168.4.253]",
     "60-241-138-146.static.tpgi.com.au", "60.241.138.146", "mx1.test.lindsaar.net.au", "ESMTPSA"},
    {"eml/dovecot-via-stalwart/thirdparty/014.eml", "from nm2-vm1.bullet.mail.ukl.yahoo.com",
     "nm2-vm1.bullet.mail.ukl.yahoo.com", "nm2-vm1.bullet.mail.ukl.yahoo.com", "217.146.183.227", "lists.maptools.org",
     "SMTP"},
    {"eml/dovecot-via-stalwart/thirdparty/011.eml", "from [10.1.1.1]", "[10.1.1.1]", "Unknown", "10.1.1.1",
     "xyz-webserver.abcd-gestion.com", "ESMTPA"},
    {"eml/mikel-mail/multipart_report_emails/report_422.eml", "from acomputer", "acomputer", none, none,
     "imap01.sssssss.net", "LMTPA"},
    {"eml/mikel-mail/multipart_report_emails/multi_address_bounce1.eml", "by lvmail01.LL.com (Postfix)", none, none,
     none, "lvmail01.LL.com", none},
    {"eml/mikel-mail/multipart_report_emails/multi_address_bounce1.eml", "from lvmail01.LL.com (LHLO",
     "lvmail01.LL.com", none, "10.60.6.3", "lvmail01.LL.com", "LMTP"},
    // sendmail.
    {"eml/mikel-mail/error_emails/bad_date_header2.eml", "from SFGAS1.DRGNETWORK.COM", "SFGAS1.DRGNETWORK.COM",
     "sfgas1.drgnetwork.com", "63.76.155.11", "drg.drgnetwork.com", "ESMTP"},
    // A corporate Exchange server's internal hops.
    {"eml/mikel-mail/error_emails/content_transfer_encoding_7-bit.eml", "from nahou-mscnx06p.corp.enron.com",
     "nahou-mscnx06p.corp.enron.com", none, "192.168.110.237", "NAHOU-MSMBX03V.corp.enron.com", "Microsoft"},
    {"msg/msgreader-sicos/EmailWith2Attachments.msg", "from AM7P189MB0792.EURP189.PROD.OUTLOOK.COM (52.135.56.72)",
     "AM7P189MB0792.EURP189.PROD.OUTLOOK.COM", none, "52.135.56.72", "AM7P189MB0680.EURP189.PROD.OUTLOOK.COM",
     "Microsoft"},
    {"msg/poi-hsmf/53784_succeeds.msg", "from PASA1MB01.pace.unc (10.250.9.5)", "PASA1MB01.pace.unc", none,
     "10.250.9.5", "pamsbh01.pace.unc", "Microsoft"},
    {"eml/msgreader-sicos/IssueSample.eml", "from WSPE001717.test1234.com", "WSPE001717.test1234.com", none,
     "172.30.68.12", "mail02.test1234.nl", "Trustwave"},
    // Exim: the peer's address first, the HELO name in the comment.
    {"eml/tika/testEmailWithPNGAtt.eml", "from [89.206.227.13]", "[89.206.227.13]", none, "89.206.227.13",
     "XXXXXX.XXXXX.XX", "esmtpsa"},
    // qmail and the Hunnysoft set.
    {"eml/hunnysoft/m0024.eml", "(qmail 17560 invoked by uid 1002)", none, none, none, none, none},
    {"eml/hunnysoft/m0024.eml", "from unknown (HELO smtp.smtpout.provider.fr)", "unknown", none, "80.12.242.127",
     "secondaryhost.mainhost.fr", "SMTP"},
    {"eml/hunnysoft/m0024.eml", "from 80.12.242.127 by servername", "80.12.242.127", none, "80.12.242.127",
     "servername", "qmail-scanner-2.05"},
    {"eml/hunnysoft/m0024.eml", "from wwinf1h05", "wwinf1h05", none, "10.232.41.32", "mwinf5d28", "ME"},
    {"eml/mikel-mail/error_emails/bad_date_header.eml", "from 127.0.0.1 (EHLO reactive-outpost.com)", "127.0.0.1",
     none, "74.206.28.55", "mta1007.mail.sp2.yahoo.com", "SMTP"},
    {"msg/ingest-file/piste.msg", "from nlsender02.web.de", "nlsender02.web.de", none, "217.72.207.14", "mx0.gmx.net",
     "SMTP"},
    // XMail: the address literal with its port; a second "from" after "for".
    {"msg/hiraoka-msgreader/voteYes.msg", "from H270", "H270", none, "127.0.0.1", "xmailserver.test",
     "[XMail 1.27 ESMTP Server]"},
    {"msg/hiraoka-msgreader/newOutlook Microsoft Outlook test.msg", "from H270 (softbank060155210052.bbtec.net", "H270",
     "softbank060155210052.bbtec.net", "60.155.210.52", "www3707.sakura.ne.jp", "ESMTPSA"},
    {"eml/mikel-mail/rfc2822/example09.eml", "from x.y.test", "x.y.test", none, none, "example.net", "ESMTP"},
    // Comments that name no host: "(unverified)", "(root@localhost)", "(localhost)".
    {"pst/npm-pst-extractor/enron.pst", "from mailman.enron.com (unverified)", "mailman.enron.com", none, none,
     "corp.enron.com", none},
    {"pst/npm-pst-extractor/enron.pst", "from localhost (root@localhost)", "localhost", none, none, none, none},
    {"pst/npm-pst-extractor/enron.pst", "from list2 (localhost)", "list2", none, none, "list2.resdata.com", none},
    {"pst/npm-pst-extractor/enron.pst", "from hermes.resdata.com (208.49.79.59:65451)", "hermes.resdata.com", none,
     "208.49.79.59", "list2.resdata.com", none},
};

}  // namespace

// Compares two independent readings: the Python script extracts and unfolds the Received values,
// and received_hop then has to take each chosen line apart as the table says. An error in the
// project's own file readers or unfolding can't hide a parser error here, because neither is used.
TEST(ReceivedSamples, EachLineGivesTheHopItStates) {
  const auto dir = halvoren::testing::samples_dir();
  // The sample files are optional, so without them the test is skipped and not failed.
  if (!dir) GTEST_SKIP() << halvoren::testing::kSamplesMissing;
  // The script takes the directory as its first argument and the paths relative to it after that.
  // Its result is keyed by those relative paths, exactly as the table spells them.
  std::vector<std::string> args{dir->string()};
  // Several rows share a file, so each path is passed once and the script opens each file a single
  // time. The search also runs over the directory in the first slot, which does no harm because no
  // row has that text as its path.
  for (const Case& c : kCases)
    if (std::find(args.begin(), args.end(), c.file) == args.end()) args.emplace_back(c.file);
  const auto peer = halvoren::testing::python_json(kReceivedValues, args);
  // No result is treated as a missing tool, which again skips the test. The script imports its two
  // extra modules just when a path with the matching ending comes up, but the table holds both
  // kinds.
  if (!peer) GTEST_SKIP() << "python3 with olefile and pypff is not available";
  std::size_t checked = 0;
  for (const Case& c : kCases) {
    // Names the file and the line start in each failure message, since all rows go through the
    // same expectations.
    SCOPED_TRACE(std::string(c.file) + ": " + c.starts);
    std::optional<std::string> line;
    // Takes the first value with this start, in the order the script lists them, which is from the
    // top of the header down. A start must therefore be long enough to tell a file's hops apart:
    // the first three rows read one file and differ just in these words. White space in the values
    // is already reduced to single blanks, so the starts are written that way too.
    for (const auto& v : (*peer)[c.file])
      if (v.get<std::string>().starts_with(c.starts)) {
        line = v.get<std::string>();
        break;
      }
    // A missing line ends the test at once. The next step reads the value, and a table that no
    // longer fits its samples should not pass as a shorter run.
    ASSERT_TRUE(line) << "the peer lists no such Received line";
    // The script returns the value alone, while received_hop expects the complete field line, so
    // the name is put back in front.
    const mail_headers::ReceivedHop hop = mail_headers::received_hop("Received: " + *line);
    // The five parts are checked on their own, each with the full line in its message, so one
    // failure does not hide the others. The raw text and the date are left out, since the table
    // states neither.
    EXPECT_EQ(hop.from, c.from) << *line;
    EXPECT_EQ(hop.from_rdns, c.rdns) << *line;
    EXPECT_EQ(hop.from_ip, c.ip) << *line;
    EXPECT_EQ(hop.by, c.by) << *line;
    EXPECT_EQ(hop.with, c.with) << *line;
    ++checked;
  }
  // Guards against a table that has been cut down until the test proves little. Rows that differ
  // in a value still count, because the expectations above do not leave the loop.
  EXPECT_GE(checked, 20u);
}

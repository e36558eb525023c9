# One line per message a peer wrote out, so that two peers' outputs (or one
# peer's output of two archives) compare as sorted lists of lines.
#   describe_mail.py eml DIR        every .eml below DIR (readpst -e output,
#                                   or exported message files): subject,
#                                   sender address, plain body's SHA-256 and
#                                   the attachments as name:size:sha256
#   describe_mail.py files F...    the message files F... the same way; a
#                                   body not text in its own character set
#                                   is named 'undecodable'
#   describe_mail.py pffexport DIR  every message folder pffexport -m all
#                                   wrote below DIR: subject, the SHA-256 of
#                                   its Message.txt and its attachments
import email
import hashlib
import os
import re
import sys
from email import policy


def atts_of_eml(m):
    out = []
    for p in m.walk():
        if p.get_content_maintype() == 'multipart' or p.get_content_type() == 'message/rfc822':
            continue
        if p.get_content_disposition() != 'attachment':
            continue
        data = p.get_payload(decode=True) or b''
        # readpst writes a plain filename="..." beside a filename*= whose
        # value it leaves unencoded; the quoted one is what it stored.
        raw = ''.join(v for k, v in p.raw_items() if k.lower() == 'content-disposition')
        quoted = re.search(r'filename="([^"]*)"', raw)
        name = quoted.group(1) if quoted else p.get_filename()
        out.append('%s:%d:%s' % (name, len(data), hashlib.sha256(data).hexdigest()))
    return '|'.join(sorted(out))


def plain_of_eml(m, mark_undecodable=False):
    part = m.get_body(preferencelist=('plain',))
    if part is None:
        return ''
    text = part.get_content()
    if mark_undecodable and '\ufffd' in text:
        # The body's bytes are not text in the character set it names; how a
        # reader recovers them is its own choice.
        return 'undecodable'
    # Line ends and trailing white space are the writers' own choice.
    text = '\n'.join(line.rstrip() for line in text.replace('\r\n', '\n').split('\n')).strip()
    return hashlib.sha256(text.encode('utf-8')).hexdigest()


def one_line(t):
    return str(t or '').replace('\r', ' ').replace('\n', ' ')


def describe_eml(path, mark_undecodable=False):
    m = email.message_from_bytes(open(path, 'rb').read(), policy=policy.default)
    sender = m['from']
    address = ''
    if sender is not None and sender.addresses:
        address = sender.addresses[0].addr_spec
    return '%s\t%s\t%s\t%s' % (one_line(m['subject']), address, plain_of_eml(m, mark_undecodable), atts_of_eml(m))


def describe_pff(folder):
    subject = ''
    headers = os.path.join(folder, 'OutlookHeaders.txt')
    if os.path.exists(headers):
        for line in open(headers, 'rb').read().decode('utf-8', 'replace').split('\n'):
            if line.startswith('Subject:'):
                subject = line.split(':', 1)[1].strip()
    body = ''
    text = os.path.join(folder, 'Message.txt')
    if os.path.exists(text):
        raw = open(text, 'rb').read().decode('utf-8', 'replace').replace('\r\n', '\n')
        raw = '\n'.join(line.rstrip() for line in raw.split('\n')).strip()
        body = hashlib.sha256(raw.encode('utf-8')).hexdigest()
    atts = []
    adir = os.path.join(folder, 'Attachments')
    if os.path.isdir(adir):
        for name in os.listdir(adir):
            p = os.path.join(adir, name)
            if os.path.isfile(p):
                data = open(p, 'rb').read()
                atts.append('%s:%d:%s' % (name, len(data), hashlib.sha256(data).hexdigest()))
    return '%s\t%s\t%s' % (subject, body, '|'.join(sorted(atts)))


def main():
    mode, root = sys.argv[1], sys.argv[2]
    lines = []
    if mode == 'files':
        # The message files named after the mode, one by one.
        lines = [describe_eml(p, True) for p in sys.argv[2:]]
        root = None
    for d, dirs, files in (os.walk(root) if root else []):
        if mode == 'eml':
            for f in files:
                if f.endswith('.eml'):
                    lines.append(describe_eml(os.path.join(d, f)))
        elif (re.fullmatch(r'(Message|Email)\d+', os.path.basename(d)) and '.recovered' not in d
              and 'Attachments' not in os.path.relpath(d, root).split(os.sep)):
            lines.append(describe_pff(d))
    for line in sorted(lines):
        print(line)


main()

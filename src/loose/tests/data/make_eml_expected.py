#!/usr/bin/python3
"""Expected values for the EML sample table, computed with Python's own
email package (an independent MIME parser). Run from anywhere:
  /usr/bin/python3 make_eml_expected.py SAMPLES_DIR > eml_expected.tsv
Columns: path, subject, from address, to count, cc count, body kind
(none/text/html/both), attachments as name:size joined by '|', sorted by
lower-cased name (stable), the number of From mailboxes. Body and attachment choice follow the reader's
rules: the first text/plain and first text/html leaves are the bodies (a
single-part message that is not an attachment is read as its own body),
parts with disposition attachment or a filename are attachments, a further
text part of the multipart/alternative a body came from is that body again
(no attachment), and every other leaf is kept as an attachment too."""
import email, email.policy, os, sys
from email.utils import getaddresses, parseaddr

root = sys.argv[1]

def clean(s):
    s = ''.join('\ufffd' if 0xDC80 <= ord(c) <= 0xDCFF else c for c in s)
    return s.replace('\t', ' ').replace('\r', ' ').replace('\n', ' ')

def walk(part, st, alternative=None):
    disp = (part.get_content_disposition() or '')
    fname = part.get_param('filename', header='content-disposition')
    if isinstance(fname, tuple):
        fname = email.utils.collapse_rfc2231_value(fname)
    name = part.get_param('name')
    if isinstance(name, tuple):
        name = email.utils.collapse_rfc2231_value(name)
    if disp == 'attachment':
        st['att'].append((fname or name or '(unnamed)', part))
        return
    if fname is not None:
        st['att'].append((fname, part))
        return
    if part.is_multipart() and not part.get_content_type().startswith('message/'):
        renderings = {'body': False} if part.get_content_type() == 'multipart/alternative' else None
        for p in part.get_payload():
            walk(p, st, renderings)
        return
    t = part.get_content_type()
    if t == 'text/plain' and st['text'] is None:
        st['text'] = part
        if alternative is not None: alternative['body'] = True
        return
    if t == 'text/html' and st['html'] is None:
        st['html'] = part
        if alternative is not None: alternative['body'] = True
        return
    if alternative is not None and alternative['body'] and t.startswith('text/'):
        return
    st['att'].append((name or '(unnamed)', part))

def text_of(p):
    b = p.get_payload(decode=True) or b''
    cs = p.get_content_charset() or 'utf-8'
    try:
        return b.decode(cs, errors='replace')
    except LookupError:
        return b.decode('utf-8', errors='replace')

def looks_like_html(t):
    t = t.lstrip('\ufeff').lstrip()
    h = t[:4096].lower()
    if any(h.startswith(p) for p in ('<!doctype html', '<html', '<head', '<body')):
        return True
    return h.startswith('<') and ('<html' in h or '<body' in h)

def size_of(p, crlf):
    if p.get_content_type().startswith('message/') or p.is_multipart():
        return '*'  # serialised form differs between writers; not compared
    b = p.get_payload(decode=True)
    if b is None:
        return '*'
    # The parser turns CRLF into LF in parts that are not base64 or
    # uuencoded, so only the sizes of those are exact; others are "*".
    cte = (p.get('Content-Transfer-Encoding') or '').strip().lower()
    if cte not in ('base64', 'x-uuencode', 'uuencode', 'x-uue'):
        return '*'
    return len(b)

def decode_name(n):
    if n and '=?' in n:
        try:
            return str(email.header.make_header(email.header.decode_header(n)))
        except Exception:
            return n
    return n

print('path\tsubject\tfrom\tto\tcc\tbody\tattachments\tsenders')
for dirpath, dirs, files in os.walk(root):
    dirs.sort()
    for f in sorted(files):
        if not f.lower().endswith('.eml'):
            continue
        full = os.path.join(dirpath, f)
        rel = os.path.relpath(full, os.path.dirname(root.rstrip('/')))
        with open(full, 'rb') as fh:
            raw = fh.read()
        crlf = b'\r\n' in raw
        msg = email.message_from_bytes(raw, policy=email.policy.compat32)
        def hdr(n):
            v = msg.get(n)
            if v is None:
                return ''
            return str(email.header.make_header(email.header.decode_header(v)))
        try:
            subject = hdr('Subject')
        except Exception:
            subject = '?'
        try:
            frm = parseaddr(hdr('From'))[1]
        except Exception:
            frm = '?'
        try:
            senders = len([a for a in getaddresses([hdr('From')]) if a[0] or a[1]]) if msg.get('From') else 0
        except Exception:
            senders = 0
        to = len([a for a in getaddresses([hdr('To')]) if a[0] or a[1]]) if msg.get('To') else 0
        cc = len([a for a in getaddresses([hdr('Cc')]) if a[0] or a[1]]) if msg.get('Cc') else 0
        st = {'text': None, 'html': None, 'att': []}
        walk(msg, st)
        root_attached = (msg.get_content_disposition() == 'attachment' or
                         msg.get_param('filename', header='content-disposition') is not None)
        if st['text'] is None and st['html'] is None and not msg.is_multipart() and not root_attached:
            # A single-part message: its body is read as text whatever its
            # type, unless that one part is an attachment.
            if msg.get_content_type() == 'text/html':
                st['html'] = msg
            else:
                st['text'] = msg
        if st['text'] is not None and looks_like_html(text_of(st['text'])):
            if st['html'] is None or not text_of(st['html']).strip():
                st['html'] = st['text']
            st['text'] = None
        body = {(False, False): 'none', (True, False): 'text', (False, True): 'html', (True, True): 'both'}[
            (st['text'] is not None, st['html'] is not None)]
        atts = sorted(((decode_name(n), p) for n, p in st['att']), key=lambda a: a[0].lower())
        att = '|'.join('%s:%s' % (clean(n), size_of(p, crlf)) for n, p in atts)
        print('\t'.join([rel, clean(subject), clean(frm), str(to), str(cc), body, att, str(senders)]))

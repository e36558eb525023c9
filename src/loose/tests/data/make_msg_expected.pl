#!/usr/bin/perl
# Expected values for the MSG sample table, read with OLE::Storage_Lite (a
# compound-file reader independent of the one the program uses):
#   perl make_msg_expected.pl SAMPLES_DIR > msg_expected.tsv
# Columns as in eml_expected.tsv: path, subject, from address, to count,
# cc count, body kind, attachments (name:size joined by '|', sorted by
# lower-cased name; "*" for an embedded message).
use strict;
use warnings;
use OLE::Storage_Lite;
use Encode qw(decode);
use File::Find;

my $root = shift or die "samples dir";
my @files;
find(sub { push @files, $File::Find::name if -f $_ && /\.msg$/i }, "$root/msg");
@files = sort @files;

sub name_of { my $n = $_[0]{Name}; return decode('UTF-16LE', $n); }

sub props {    # (streams by "IIIITTTT", fixed values by id) of one storage
  my ($pps, $header) = @_;
  my (%s, %f);
  for my $c (@{ $pps->{Child} || [] }) {
    next unless $c->{Type} == 2;
    my $n = name_of($c);
    if ($n =~ /^__substg1\.0_([0-9A-Fa-f]{4})([0-9A-Fa-f]{4})/) {
      my ($id, $t) = (uc $1, uc $2);
      next if $t eq '001E' && exists $s{"${id}001F"};
      $s{"$id$t"} = $c->{Data};
      delete $s{"${id}001E"} if $t eq '001F';
    } elsif ($n eq '__properties_version1.0') {
      my $d = $c->{Data} // '';
      for (my $o = $header; $o + 16 <= length $d; $o += 16) {
        my ($type, $id) = unpack('vv', substr($d, $o, 4));
        my $hid = sprintf('%04X', $id);
        next if exists $f{$hid};
        $f{$hid} = unpack('l<', substr($d, $o + 8, 4)) if $type == 3;
      }
    }
  }
  return (\%s, \%f);
}

sub enc_name {
  my $cp = shift;
  return 'cp1252' unless defined $cp;
  return 'UTF-8' if $cp == 65001;
  return 'cp1252' if $cp == 20127 || $cp == 28591;
  return "iso-8859-" . ($cp - 28590) if $cp >= 28592 && $cp <= 28599 && $cp != 28599;
  return 'cp1254' if $cp == 28599;
  return 'iso-8859-15' if $cp == 28605;
  return "cp$cp" if grep { $_ == $cp } (932, 936, 949, 950, 1250 .. 1258);
  return 'UTF-8';
}

sub str {
  my ($s, $id, $cp) = @_;
  if (defined(my $u = $s->{"${id}001F"})) { my $t = decode('UTF-16LE', $u); $t =~ s/\x00+$//; return $t; }
  if (defined(my $b = $s->{"${id}001E"})) {
    $b =~ s/\x00+$//;
    return decode('UTF-8', substr($b, 3)) if substr($b, 0, 3) eq "\xEF\xBB\xBF";
    return decode(enc_name($cp), $b);
  }
  return undef;
}

sub flat { my $t = shift // ''; $t =~ s/[\t\r\n]/ /g; return $t; }
sub trim { my $t = shift // ''; $t =~ s/^\s+|\s+$//g; return $t; }
sub html_like {
  my $t = shift // ''; $t =~ s/^\x{FEFF}+//; $t =~ s/^\s+//; my $h = lc substr($t, 0, 4096);
  return 1 if $h =~ /^(<!doctype html|<html|<head|<body)/;
  return ($h =~ /^</ && $h =~ /<html|<body/) ? 1 : 0;
}

binmode STDOUT, ':utf8';
print "path\tsubject\tfrom\tto\tcc\tbody\tattachments\n";
for my $file (@files) {
  my $ole = OLE::Storage_Lite->new($file);
  my $tree = $ole->getPpsTree(1) or next;
  my ($s, $f) = props($tree, 32);
  my $cp = $f->{'3FDE'} // $f->{'3FFD'};
  my $subject = str($s, '0037', $cp) // '';
  my $from = '';
  for my $id ('5D01', '5D02') { my $v = trim(str($s, $id, $cp)); if ($v ne '') { $from = $v; last; } }
  if ($from eq '') {
    for my $id ('0C1F', '0065') { my $v = trim(str($s, $id, $cp)); if ($v =~ /@/ && $v !~ m{^/}) { $from = $v; last; } }
  }
  my $headers = str($s, '007D', $cp);
  my $hdr = sub {    # first non-empty header value, continuation lines unfolded
    my $want = shift;
    return undef unless defined $headers;
    (my $h = $headers) =~ s/\r?\n[ \t]+/ /g;
    for my $line (split /\r?\n/, $h) {
      next unless $line =~ /^\s*([^:]+):(.*)$/;
      my ($n, $v) = (lc trim($1), trim($2));
      return $v if $n eq $want && $v ne '';
    }
    return undef;
  };
  if ($from eq '' && defined(my $rp = $hdr->('return-path'))) {
    $rp =~ s/^\s*<+|>+\s*$//g;
    $from = trim($rp) if $rp =~ /@/;
  }
  if ($from eq '' && defined(my $fr = $hdr->('from'))) {
    if ($fr =~ /<(.*)>/s && trim($1) =~ /@/) { $from = trim($1); }
    elsif ($fr =~ /@/) { $from = trim($fr); }
  }
  if ($from eq '') {
    my $x = trim(str($s, '0C1F', $cp));
    $x = trim(str($s, '0065', $cp)) if $x eq '';
    $from = "(X.500) $x" if $x ne '';
  }
  my (@to, @cc, @att);
  for my $c (@{ $tree->{Child} || [] }) {
    next unless $c->{Type} == 1;
    my $n = name_of($c);
    if ($n =~ /^__recip_version1\.0/) {
      my ($rs, $rf) = props($c, 8);
      my $name = str($rs, '3001', $cp) // '';
      my $smtp = str($rs, '39FE', $cp);
      my $addr = (defined $smtp && trim($smtp) ne '') ? $smtp : '';
      if ($addr eq '') { my $e = str($rs, '3003', $cp) // ''; $addr = $e if $e =~ /@/ && $e !~ m{^/}; }
      next if $name eq '' && $addr eq '';
      my $type = ($rf->{'0C15'} // 1) & 0xFF;
      if ($type == 2) { push @cc, 1 } elsif ($type == 3) { } else { push @to, 1 }
    } elsif ($n =~ /^__attach_version1\.0/) {
      my ($as, $af) = props($c, 8);
      my $an = str($as, '3707', $cp) // str($as, '3001', $cp) // str($as, '3704', $cp) // '(unnamed)';
      my $size;
      if (($af->{'3705'} // 0) == 5) { $size = '*'; }
      elsif (defined $as->{'37010102'}) { $size = length $as->{'37010102'}; }
      else { $size = $af->{'0E20'} // 0; }
      push @att, [$an, $size];
    }
  }
  my $to = scalar @to; my $cc = scalar @cc;
  $to = 1 if !$to && (str($s, '0E04', $cp) // '') ne '';
  $cc = 1 if !$cc && (str($s, '0E03', $cp) // '') ne '';
  my $text = str($s, '1000', $cp);
  $text = undef if defined $text && $text eq '';
  my $html = defined $s->{'10130102'} || defined $s->{'1013001E'} || defined $s->{'1013001F'};
  my $html_text = '';
  if (defined $s->{'10130102'}) { my $b = $s->{'10130102'}; $b =~ s/\x00+$//; $html_text = $b; }
  if (defined $text && html_like($text)) { $html = 1; $text = undef; }
  my $body = (defined $text && $html) ? 'both' : defined $text ? 'text' : $html ? 'html' : 'none';
  my $i = 0;
  my @sorted = map { $_->[1] } sort { $a->[0] cmp $b->[0] || $a->[2] <=> $b->[2] }
    map { [ do { my $k = lc $_->[0]; Encode::encode('UTF-8', $k) }, $_, $i++ ] } @att;
  my $atts = join('|', map { flat($_->[0]) . ':' . $_->[1] } @sorted);
  (my $rel = $file) =~ s{^\Q$root\E/}{};
  print join("\t", $rel, flat($subject), flat($from), $to, $cc, $body, $atts), "\n";
}

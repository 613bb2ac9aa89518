#!/usr/bin/perl
# Submits one message to the gateway over SMPP 3.4 with Debian's Net::SMPP
# (libnet-smpp-perl), prints the message id the gateway answers with and
# waits for the delivery receipt, which it prints.  The defaults fit the
# sample configuration that `scripts/dev.sh run` starts.
#
#   scripts/smpp-submit.pl [--host H] [--port N] [--user U] [--password P]
#                          [--from ADDR] [--wait SECONDS] DESTINATION TEXT...
#   scripts/smpp-submit.pl --help
#
# The text (the words joined by blanks) is read as UTF-8 and sent as the
# user typed it: in the GSM default alphabet (data_coding 0) when every
# character has a place there, else in UCS-2 (data_coding 8).  A text
# longer than one short message travels whole in message_payload, for the
# gateway to split; a text that is not UTF-8 or too long even for that is
# refused, never cut.
use strict;
use warnings;
use Encode qw(decode encode);
use Getopt::Long;
use IO::Select;
use Net::SMPP;

my %o = (host => '127.0.0.1', port => 2775, user => 'sample', password => 'changeme',
         from => '12345', wait => 30);
my $usage = "usage: $0 [--host H] [--port N] [--user U] [--password P] [--from ADDR]"
    . " [--wait SECONDS] DESTINATION TEXT...\n";
my $help = $usage . <<"END";
Binds to the gateway over SMPP 3.4 as a transceiver, submits one message to
DESTINATION with a receipt requested, prints the message id and waits for
that message's receipt, which it prints.  The text (the words joined by
blanks) is read as UTF-8 and sent in the GSM default alphabet when every
character has a place there, else in UCS-2; a text longer than one message
goes in message_payload.  Exits 0 once the receipt came, 1 otherwise.
  --host H          the gateway (default $o{host})
  --port N          its SMPP port (default $o{port})
  --user U          the system id to bind as (default $o{user})
  --password P      its password (default $o{password})
  --from ADDR       the source address (default $o{from})
  --wait SECONDS    how long to wait for the receipt (default $o{wait})
  --help            this text
END
GetOptions(\%o, 'host=s', 'port=i', 'user=s', 'password=s', 'from=s', 'wait=i', 'help')
    or die $usage;
if ($o{help}) {
    print $help;
    exit 0;
}
die $usage unless @ARGV >= 2;
my ($to, @words) = @ARGV;
$| = 1;

# What short_message holds: one message's 160 characters of the default
# alphabet (an extension character takes two) or 140 octets of UCS-2.  The
# length field is one octet, so anything longer must not go there.
my %one_message = (0 => 160, 8 => 140);
# message_payload's length field is two octets.
my $max_payload = 65535;

my $bytes = join(' ', @words);
my $text = eval { decode('UTF-8', $bytes, Encode::FB_CROAK | Encode::LEAVE_SRC) };
die "the text is not UTF-8: not sent\n" unless defined $text;
my $coding = 0;
my $sm = eval { encode('gsm0338', $text, Encode::FB_CROAK | Encode::LEAVE_SRC) };
unless (defined $sm) {
    $coding = 8;
    $sm = encode('UTF-16BE', $text);
}
die sprintf("the text takes %d octets, more than the %d message_payload holds: not sent\n",
            length($sm), $max_payload)
    if length($sm) > $max_payload;
my @body = length($sm) <= $one_message{$coding}
    ? (short_message => $sm)
    : (short_message => '', message_payload => $sm);

my ($smpp, $bind) = Net::SMPP->new_transceiver($o{host}, port => $o{port},
    system_id => $o{user}, password => $o{password}, interface_version => 0x34, timeout => 10);
die "cannot connect to $o{host}:$o{port}\n" unless $smpp;
die sprintf("bind refused: status 0x%08x\n", $bind->{status}) if $bind->{status} != 0;

my $resp = $smpp->submit_sm(source_addr => $o{from}, destination_addr => $to,
    registered_delivery => 1, data_coding => $coding, @body)
    or die "no answer to submit_sm\n";
die sprintf("submit_sm refused: status 0x%08x\n", $resp->{status}) if $resp->{status} != 0;
print "message id $resp->{message_id}\n";

# The receipt comes as a deliver_sm with esm_class 0x04 that names the
# message id (in receipted_message_id, or as "id:" in its text); anything
# else the gateway delivers meanwhile, such as the receipt of an earlier
# message that waited for the account, is acknowledged and shown.
# (Net::SMPP uses SIGALRM itself while it reads, so the wait is a select on
# the socket.)
my $rc = 1;
my $deadline = time + $o{wait};
my $sel = IO::Select->new($smpp);
while (1) {
    my $left = $deadline - time;
    if ($left <= 0 || !$sel->can_read($left)) {
        print STDERR "no receipt within $o{wait} seconds\n";
        last;
    }
    my $pdu = $smpp->read_pdu or die "the gateway closed the connection\n";
    if ($pdu->{cmd} == 0x00000015) {    # enquire_link
        $smpp->enquire_link_resp(seq => $pdu->{seq});
        next;
    }
    next if $pdu->{cmd} != 0x00000005;  # deliver_sm
    $smpp->deliver_sm_resp(seq => $pdu->{seq}, message_id => '');
    if (($pdu->{esm_class} // 0) & 0x04) {
        my $of = $pdu->{receipted_message_id} // '';
        $of =~ s/\0+$//;
        ($of) = ($pdu->{short_message} // '') =~ /\bid:(\S+)/ if $of eq '';
        if (defined $of && $of eq $resp->{message_id}) {
            print "receipt $pdu->{short_message}\n";
            $rc = 0;
            last;
        }
        print "receipt of another message: $pdu->{short_message}\n";
        next;
    }
    print "message from $pdu->{source_addr}: $pdu->{short_message}\n";
}
$smpp->unbind();
exit $rc;

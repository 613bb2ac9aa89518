#!/usr/bin/perl
# Submits one message to the gateway over SMPP 3.4 with Debian's Net::SMPP
# (libnet-smpp-perl), prints the message id the gateway answers with and
# waits for the delivery receipt, which it prints.  The defaults fit the
# sample configuration that `scripts/dev.sh run` starts.
#
#   scripts/smpp-submit.pl [--host H] [--port N] [--user U] [--password P]
#                          [--from ADDR] [--wait SECONDS] DESTINATION TEXT...
use strict;
use warnings;
use Getopt::Long;
use IO::Select;
use Net::SMPP;

my %o = (host => '127.0.0.1', port => 2775, user => 'sample', password => 'changeme',
         from => '12345', wait => 30);
GetOptions(\%o, 'host=s', 'port=i', 'user=s', 'password=s', 'from=s', 'wait=i')
    && @ARGV >= 2
    or die "usage: $0 [--host H] [--port N] [--user U] [--password P] [--from ADDR]"
    . " [--wait SECONDS] DESTINATION TEXT...\n";
my ($to, @words) = @ARGV;
$| = 1;

my ($smpp, $bind) = Net::SMPP->new_transceiver($o{host}, port => $o{port},
    system_id => $o{user}, password => $o{password}, interface_version => 0x34, timeout => 10);
die "cannot connect to $o{host}:$o{port}\n" unless $smpp;
die sprintf("bind refused: status 0x%08x\n", $bind->{status}) if $bind->{status} != 0;

my $resp = $smpp->submit_sm(source_addr => $o{from}, destination_addr => $to,
    short_message => join(' ', @words), registered_delivery => 1)
    or die "no answer to submit_sm\n";
die sprintf("submit_sm refused: status 0x%08x\n", $resp->{status}) if $resp->{status} != 0;
print "message id $resp->{message_id}\n";

# The receipt comes as a deliver_sm with esm_class 0x04; anything else the
# gateway delivers meanwhile is acknowledged and shown.  (Net::SMPP uses
# SIGALRM itself while it reads, so the wait is a select on the socket.)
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
        print "receipt $pdu->{short_message}\n";
        $rc = 0;
        last;
    }
    print "message from $pdu->{source_addr}: $pdu->{short_message}\n";
}
$smpp->unbind();
exit $rc;

#!/usr/bin/perl
# An SMPP client for the road tests, written with Net::SMPP (an SMPP
# implementation of its own, not ours).  It binds as transceiver, sends the
# submit_sm PDUs of its input file one by one (each waits for its answer),
# then waits for the wanted number of delivery receipts, answering each, and
# unbinds.
#
#   smpp_client.pl --port N --user U --password P --submits FILE --record FILE
#                  [--receipts N] [--timeout S] [--hold]
#
# --submits one submit_sm per line, tab-separated key=value pairs: source,
#           dest, data_coding, esm_class, registered_delivery, sm (hex of
#           short_message), payload (hex of message_payload)
# --record  one line per event, tab-separated key=value pairs:
#           bind (status), submit_resp (index, status, id), deliver (every
#           field, short_message and TLVs in hex), closed (the gateway
#           closed the connection after a refused bind), done
# --hold    after the submits, stay bound until killed (no receipts awaited)
# Exit 0 when everything wanted arrived in time, 1 otherwise.
use strict;
use warnings;
use Getopt::Long;
use IO::Select;
use Net::SMPP;
use FindBin;
use lib $FindBin::Bin;
use SmppRecord;

my ($port, $user, $password, $submits, $record);
my $receipts = 0;
my $timeout = 60;
my $hold = 0;
GetOptions('port=i' => \$port, 'user=s' => \$user, 'password=s' => \$password,
           'submits=s' => \$submits, 'record=s' => \$record, 'receipts=i' => \$receipts,
           'timeout=i' => \$timeout, 'hold' => \$hold)
    or die "bad arguments\n";
die "--port, --user, --password, --submits and --record are needed\n"
    unless defined $port && defined $user && defined $password && defined $submits && defined $record;

$SIG{PIPE} = 'IGNORE';
$SIG{ALRM} = sub { note('done', result => 'timeout'); exit 1 };
alarm $timeout;

open_record($record);

my @todo;
open(my $in, '<', $submits) or die "$submits: $!\n";
while (my $line = <$in>) {
    chomp $line;
    next if $line eq '';
    my %f = map { split(/=/, $_, 2) } split(/\t/, $line);
    push @todo, \%f;
}
close $in;

# The gateway may still be opening its ports: try for a while.
my $smpp;
for my $try (1 .. 100) {
    $smpp = Net::SMPP->new_connect('127.0.0.1', port => $port, smpp_version => 0x34, async => 1);
    last if $smpp;
    select(undef, undef, undef, 0.1);
}
$smpp or do { note('done', result => "connect: $!"); exit 1 };

my $got = 0;

sub on_deliver {
    my ($pdu) = @_;
    my @tlv;
    for my $k (sort grep { /^\d+$/ } keys %$pdu) {
        push @tlv, sprintf('tlv_%04x', $k), hexs($pdu->{$k});
    }
    note('deliver', source_addr => $pdu->{source_addr}, destination_addr => $pdu->{destination_addr},
         esm_class => $pdu->{esm_class}, data_coding => $pdu->{data_coding},
         registered_delivery => $pdu->{registered_delivery},
         short_message => hexs($pdu->{short_message}), text => $pdu->{short_message}, @tlv);
    $smpp->deliver_sm_resp(seq => $pdu->{seq}, message_id => '');
    $got++ if $pdu->{esm_class} & 0x04;
}

# Reads until the answer to seq arrives, handling what comes before it.
sub await {
    my ($cmd, $seq) = @_;
    while (1) {
        my $pdu = $smpp->read_pdu() or do { note('done', result => 'connection lost'); exit 1 };
        return $pdu if $pdu->{cmd} == $cmd && $pdu->{seq} == $seq;
        if ($pdu->{cmd} == 0x00000005) {
            on_deliver($pdu);
        } elsif ($pdu->{cmd} == 0x00000015) {
            $smpp->enquire_link_resp(seq => $pdu->{seq});
        }
    }
}

my $seq = $smpp->bind_transceiver(system_id => $user, password => $password, interface_version => 0x34);
my $resp = await(0x80000009, $seq);
note('bind', status => $resp->{status});
if ($resp->{status} != 0) {
    # A refused session is ended by the gateway: note the close when it
    # comes within 10 s (any PDU before it is noted too).
    my $sel = IO::Select->new($smpp);
    my $until = time + 10;
    while (time < $until) {
        next unless $sel->can_read(1);
        my $pdu = $smpp->read_pdu();
        if (!$pdu) {
            note('closed');
            last;
        }
        note('after_refusal', cmd => sprintf('0x%08x', $pdu->{cmd}));
    }
    note('done', result => 'bind refused');
    exit 1;
}

my $index = 0;
for my $f (@todo) {
    my @tlv;
    push @tlv, message_payload => pack('H*', $f->{payload}) if defined $f->{payload} && $f->{payload} ne '';
    $seq = $smpp->submit_sm(
        source_addr_ton => 1, source_addr_npi => 1, source_addr => $f->{source} // '4670100',
        dest_addr_ton => 1, dest_addr_npi => 1, destination_addr => $f->{dest} // '4670200',
        esm_class => $f->{esm_class} // 0, data_coding => $f->{data_coding} // 0,
        registered_delivery => $f->{registered_delivery} // 1,
        short_message => pack('H*', $f->{sm} // ''), @tlv);
    $resp = await(0x80000004, $seq);
    note('submit_resp', index => $index++, status => $resp->{status}, id => $resp->{message_id});
}

if ($hold) {
    note('holding');
    sleep 3600;
    exit 0;
}

my $sel = IO::Select->new($smpp);
while ($got < $receipts) {
    next unless $sel->can_read(1);
    my $pdu = $smpp->read_pdu() or do { note('done', result => 'connection lost'); exit 1 };
    if ($pdu->{cmd} == 0x00000005) {
        on_deliver($pdu);
    } elsif ($pdu->{cmd} == 0x00000015) {
        $smpp->enquire_link_resp(seq => $pdu->{seq});
    }
}

$seq = $smpp->unbind();
alarm 10;
eval { await(0x80000006, $seq) };
note('done', result => 'ok');
exit 0;

#!/usr/bin/perl
# An SMPP client driven line by line, written with Net::SMPP (an SMPP
# implementation of its own, not ours): it binds as transceiver, then reads
# one request per line from standard input, sends it, waits for its answer
# and writes one result line to standard output.  deliver_sm PDUs that come
# meanwhile are answered and written as "deliver" lines.
#
#   smpp_ops.pl --port N --user U --password P
#
# Lines in and out are a kind followed by tab-separated key=value pairs:
#   submit   source, dest, sm (hex), registered_delivery, schedule, validity
#            -> submit_resp status, id
#   query    id, source          -> query_resp status, id, state, error
#   cancel   id, source, dest    -> cancel_resp status
#   replace  id, source, sm (hex), registered_delivery -> replace_resp status
#   receipts n (wait for n receipts in all) -> receipts count
#   quit     (unbind and end)
# The first output line is "bind status=..."; "deliver" lines carry
# source, dest, esm_class and text (hex).
use strict;
use warnings;
use Getopt::Long;
use IO::Handle;
use IO::Select;
use Net::SMPP;

my ($port, $user, $password);
GetOptions('port=i' => \$port, 'user=s' => \$user, 'password=s' => \$password) or die "bad arguments\n";
die "--port, --user and --password are needed\n" unless defined $port && defined $user && defined $password;

$SIG{PIPE} = 'IGNORE';
STDOUT->autoflush(1);

sub out {
    my ($kind, %f) = @_;
    print join("\t", $kind, map { "$_=" . ($f{$_} // '') } sort keys %f), "\n";
}

my $smpp;
for my $try (1 .. 100) {
    $smpp = Net::SMPP->new_connect('127.0.0.1', port => $port, smpp_version => 0x34, async => 1);
    last if $smpp;
    select(undef, undef, undef, 0.1);
}
$smpp or do { out('bind', status => 'connect failed'); exit 1 };

my $receipts = 0;

sub on_deliver {
    my ($pdu) = @_;
    out('deliver', source => $pdu->{source_addr}, dest => $pdu->{destination_addr},
        esm_class => $pdu->{esm_class}, text => unpack('H*', $pdu->{short_message} // ''));
    $smpp->deliver_sm_resp(seq => $pdu->{seq}, message_id => '');
    $receipts++ if $pdu->{esm_class} & 0x04;
}

sub handle_other {
    my ($pdu) = @_;
    if ($pdu->{cmd} == 0x00000005) {
        on_deliver($pdu);
    } elsif ($pdu->{cmd} == 0x00000015) {
        $smpp->enquire_link_resp(seq => $pdu->{seq});
    }
}

# Reads until the answer to seq arrives, handling what comes before it.
sub await {
    my ($cmd, $seq) = @_;
    while (1) {
        my $pdu = $smpp->read_pdu() or do { out('lost'); exit 1 };
        return $pdu if $pdu->{cmd} == $cmd && $pdu->{seq} == $seq;
        handle_other($pdu);
    }
}

my $seq = $smpp->bind_transceiver(system_id => $user, password => $password, interface_version => 0x34);
my $resp = await(0x80000009, $seq);
out('bind', status => $resp->{status});
exit 1 if $resp->{status} != 0;

my $sel = IO::Select->new($smpp);
while (my $line = <STDIN>) {
    chomp $line;
    next if $line eq '';
    my ($kind, @pairs) = split(/\t/, $line);
    my %f = map { split(/=/, $_, 2) } @pairs;
    $f{$_} //= '' for qw(id source dest sm schedule validity);
    if ($kind eq 'submit') {
        $seq = $smpp->submit_sm(
            source_addr_ton => 1, source_addr_npi => 1, source_addr => $f{source},
            dest_addr_ton => 1, dest_addr_npi => 1, destination_addr => $f{dest},
            registered_delivery => $f{registered_delivery} // 0, schedule_delivery_time => $f{schedule},
            validity_period => $f{validity}, data_coding => 0, short_message => pack('H*', $f{sm}));
        $resp = await(0x80000004, $seq);
        out('submit_resp', status => $resp->{status}, id => $resp->{message_id});
    } elsif ($kind eq 'query') {
        $seq = $smpp->query_sm(message_id => $f{id}, source_addr_ton => 1, source_addr_npi => 1,
                               source_addr => $f{source});
        $resp = await(0x80000003, $seq);
        out('query_resp', status => $resp->{status}, id => $resp->{message_id},
            state => $resp->{message_state}, error => $resp->{error_code});
    } elsif ($kind eq 'cancel') {
        $seq = $smpp->cancel_sm(service_type => '', message_id => $f{id}, source_addr_ton => 1,
                                source_addr_npi => 1, source_addr => $f{source}, dest_addr_ton => 1,
                                dest_addr_npi => 1, destination_addr => $f{dest});
        $resp = await(0x80000008, $seq);
        out('cancel_resp', status => $resp->{status});
    } elsif ($kind eq 'replace') {
        $seq = $smpp->replace_sm(message_id => $f{id}, source_addr_ton => 1, source_addr_npi => 1,
                                 source_addr => $f{source}, schedule_delivery_time => '', validity_period => '',
                                 registered_delivery => $f{registered_delivery} // 0, sm_default_msg_id => 0,
                                 short_message => pack('H*', $f{sm}));
        $resp = await(0x80000007, $seq);
        out('replace_resp', status => $resp->{status});
    } elsif ($kind eq 'receipts') {
        my $until = time + 60;
        while ($receipts < $f{n} && time < $until) {
            next unless $sel->can_read(1);
            my $pdu = $smpp->read_pdu() or do { out('lost'); exit 1 };
            handle_other($pdu);
        }
        out('receipts', count => $receipts);
    } elsif ($kind eq 'quit') {
        last;
    } else {
        out('error', line => $line);
    }
}

$seq = $smpp->unbind();
alarm 10;
eval { await(0x80000006, $seq) };
exit 0;

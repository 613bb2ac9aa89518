#!/usr/bin/perl
# A message centre for the proxy road tests, written with Net::SMPP (an SMPP
# implementation of its own, not ours).  It records every PDU it reads with
# its body bytes as they came, answers binds (or refuses them, or never
# answers them, by system_id), answers every submit_sm with a message id and
# a receipt when one is asked for, and sends an enquire_link of its own on
# each session once bound.
#
#   smpp_proxy_mc.pl --ready FILE --record FILE [--port N]
#                    [--refuse SYSTEM_ID=STATUS]... [--silent SYSTEM_ID]
#                    [--drop-at N]
#
# --refuse   answer the bind of that system_id with that status (decimal)
# --silent   never answer the bind of that system_id
# --drop-at  close the session on its N-th submit_sm, without answering it
# --record   one line per event, tab-separated key=value pairs:
#            pdu (conn, cmd, seq, status, body in hex, system_id), closed
#            (conn), receipt (conn, seq, id)
use strict;
use warnings;
use Getopt::Long;
use IO::Select;
use Net::SMPP;
use FindBin;
use lib $FindBin::Bin;
use SmppRecord;

my ($ready, $record, $silent);
my %refuse;
my $port = 0;
my $drop_at = 0;
GetOptions('port=i' => \$port, 'ready=s' => \$ready, 'record=s' => \$record, 'refuse=s' => \%refuse,
           'silent=s' => \$silent, 'drop-at=i' => \$drop_at)
    or die "bad arguments\n";
die "--ready and --record are needed\n" unless defined $ready && defined $record;

$SIG{TERM} = $SIG{INT} = sub { exit 0 };
$SIG{PIPE} = 'IGNORE';

open_record($record);

my $listen = Net::SMPP->new_listen('127.0.0.1', port => $port, smpp_version => 0x34)
    or die "cannot listen: $!\n";
{
    open(my $r, '>', "$ready.tmp") or die "$ready.tmp: $!\n";
    print $r $listen->sockport(), "\n";
    close $r;
    rename("$ready.tmp", $ready) or die "rename: $!\n";
}

my $sel = IO::Select->new($listen);
my %conn;      # socket => number
my %submits;   # socket => submit_sm count
my $next_conn = 1;
my $next_id = 5000;

my %bind_resp = (
    0x00000001 => 'bind_receiver_resp',
    0x00000002 => 'bind_transmitter_resp',
    0x00000009 => 'bind_transceiver_resp',
);

sub drop {
    my ($s) = @_;
    note('closed', conn => $conn{$s});
    $sel->remove($s);
    delete $conn{$s};
    delete $submits{$s};
    close $s;
}

while (1) {
    for my $s ($sel->can_read(1)) {
        if ($s == $listen) {
            my $c = $listen->accept or next;
            $conn{$c} = $next_conn++;
            $sel->add($c);
            next;
        }
        my $pdu = $s->read_pdu();
        unless ($pdu) {
            drop($s);
            next;
        }
        my $cmd = $pdu->{cmd};
        my $n = $conn{$s};
        note('pdu', conn => $n, cmd => sprintf('0x%08x', $cmd), seq => $pdu->{seq}, status => $pdu->{status},
             body => hexs($pdu->{data}), system_id => $pdu->{system_id});
        if (exists $bind_resp{$cmd}) {
            my $id = defined $pdu->{system_id} ? $pdu->{system_id} : '';
            next if defined $silent && $id eq $silent;
            my $status = exists $refuse{$id} ? $refuse{$id} : 0;
            my $m = $bind_resp{$cmd};
            $s->$m(seq => $pdu->{seq}, status => $status, system_id => 'mc');
            $s->enquire_link(async => 1) if $status == 0;
        } elsif ($cmd == 0x00000015) {
            $s->enquire_link_resp(seq => $pdu->{seq});
        } elsif ($cmd == 0x00000006) {
            $s->unbind_resp(seq => $pdu->{seq});
            drop($s);
        } elsif ($cmd == 0x00000004) {
            if ($drop_at > 0 && ++$submits{$s} >= $drop_at) {
                drop($s);
                next;
            }
            my $id = 'mc' . $next_id++;
            $s->submit_sm_resp(seq => $pdu->{seq}, message_id => $id);
            if ($pdu->{registered_delivery} & 0x01) {
                my $seq = $s->deliver_sm(
                    async => 1, service_type => '',
                    source_addr_ton => 1, source_addr_npi => 1, source_addr => $pdu->{destination_addr},
                    dest_addr_ton => 1, dest_addr_npi => 1, destination_addr => $pdu->{source_addr},
                    esm_class => 0x04, protocol_id => 0, priority_flag => 0,
                    schedule_delivery_time => '', validity_period => '',
                    registered_delivery => 0, replace_if_present_flag => 0, data_coding => 0,
                    sm_default_msg_id => 0, short_message => "id:$id sub:001 dlvrd:001 stat:DELIVRD err:000");
                note('receipt', conn => $n, seq => $seq, id => $id);
            }
        } elsif ($cmd & 0x80000000) {
            # answers are recorded above
        } else {
            $s->generic_nack(seq => $pdu->{seq}, status => 0x00000003);
        }
    }
}

#!/usr/bin/perl
# A message centre for the road tests, written with Net::SMPP (an SMPP
# implementation of its own, not ours).  It accepts any bind, answers every
# submit_sm with a message id, records the fields of each submit_sm as one
# line of the record file, and sends a delivery receipt (deliver_sm) for each
# submit_sm that asks for one.
#
#   smpp_mc.pl --ready FILE --record FILE [--port N] [--id dec|hex]
#              [--receipt tlv|text|none] [--first-id N] [--stat WORD]
#
# --ready   written (atomically) with the listening port once it listens
# --port    the port to listen on (default: one the kernel picks)
# --record  one line per event, tab-separated key=value pairs:
#           bind, submit (every field, short_message and TLVs in hex),
#           receipt (what was sent), deliver_resp (the gateway's answer)
# --id      the message id in submit_sm_resp: decimal, or upper-case hex;
#           the receipt text always carries it in decimal (as message
#           centres that answer in hex do)
# --receipt text and the receipted_message_id/message_state TLVs, the text
#           only, or no receipts
use strict;
use warnings;
use Getopt::Long;
use IO::Select;
use POSIX qw(strftime);
use Net::SMPP;
use FindBin;
use lib $FindBin::Bin;
use SmppRecord;

my ($ready, $record);
my $idmode = 'dec';
my $receipt = 'tlv';
my $next_id = 1000;
my $stat = 'DELIVRD';
my $port = 0;
GetOptions('port=i' => \$port, 'ready=s' => \$ready, 'record=s' => \$record, 'id=s' => \$idmode,
           'receipt=s' => \$receipt, 'first-id=i' => \$next_id, 'stat=s' => \$stat)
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
my %bound;    # socket => bind command
my %pending;  # receipt seq => id, per socket

my %bind_resp = (
    0x00000001 => 'bind_receiver_resp',
    0x00000002 => 'bind_transmitter_resp',
    0x00000009 => 'bind_transceiver_resp',
);

# A session the receipt may travel on: bound as receiver or transceiver.
sub receipt_session {
    my ($preferred) = @_;
    return $preferred if defined $bound{$preferred} && $bound{$preferred} != 0x00000002;
    for my $s ($sel->handles) {
        next if $s == $listen;
        return $s if defined $bound{$s} && $bound{$s} != 0x00000002;
    }
    return undef;
}

sub smpp_date { return strftime('%y%m%d%H%M', localtime($_[0])) }

sub send_receipt {
    my ($s, $sub, $id_given, $id_dec) = @_;
    my $to = receipt_session($s);
    unless (defined $to) {
        note('receipt', error => 'no receiver session', id => $id_given);
        return;
    }
    my $sm = $sub->{short_message};
    $sm = '' unless defined $sm;
    $sm = substr($sm, 1 + ord(substr($sm, 0, 1))) if ($sub->{esm_class} & 0x40) && length($sm) > 0;
    my $shown = substr($sm, 0, 20);
    $shown =~ s/[^\x20-\x7e]/./g;
    my $now = time;
    my $text = sprintf('id:%s sub:001 dlvrd:001 submit date:%s done date:%s stat:%s err:000 text:%s',
                       $id_dec, smpp_date($now), smpp_date($now), $stat, $shown);
    my @tlvs;
    if ($receipt eq 'tlv') {
        my %states = (DELIVRD => 2, EXPIRED => 3, DELETED => 4, UNDELIV => 5, ACCEPTD => 6,
                      UNKNOWN => 7, REJECTD => 8);
        @tlvs = (receipted_message_id => $id_given . "\0",
                 message_state => pack('C', $states{$stat} // 7));
    }
    my $seq = $to->deliver_sm(
        async => 1,
        service_type => '',
        source_addr_ton => $sub->{dest_addr_ton}, source_addr_npi => $sub->{dest_addr_npi},
        source_addr => $sub->{destination_addr},
        dest_addr_ton => $sub->{source_addr_ton}, dest_addr_npi => $sub->{source_addr_npi},
        destination_addr => $sub->{source_addr},
        esm_class => 0x04, protocol_id => 0, priority_flag => 0,
        schedule_delivery_time => '', validity_period => '',
        registered_delivery => 0, replace_if_present_flag => 0, data_coding => 0,
        sm_default_msg_id => 0, short_message => $text, @tlvs);
    $pending{$to}{$seq} = $id_given;
    note('receipt', id => $id_given, text => $text, tlvs => ($receipt eq 'tlv' ? 1 : 0));
}

sub drop {
    my ($s) = @_;
    $sel->remove($s);
    delete $bound{$s};
    delete $pending{$s};
    close $s;
}

while (1) {
    for my $s ($sel->can_read(1)) {
        if ($s == $listen) {
            my $c = $listen->accept or next;
            $sel->add($c);
            next;
        }
        my $pdu = $s->read_pdu();
        unless ($pdu) {
            drop($s);
            next;
        }
        my $cmd = $pdu->{cmd};
        if (exists $bind_resp{$cmd}) {
            $bound{$s} = $cmd;
            note('bind', cmd => sprintf('0x%08x', $cmd), system_id => $pdu->{system_id},
                 interface_version => $pdu->{interface_version});
            my $m = $bind_resp{$cmd};
            $s->$m(seq => $pdu->{seq}, system_id => 'mc');
        } elsif ($cmd == 0x00000015) {
            $s->enquire_link_resp(seq => $pdu->{seq});
        } elsif ($cmd == 0x00000006) {
            $s->unbind_resp(seq => $pdu->{seq});
            drop($s);
        } elsif ($cmd == 0x00000004) {
            my $n = $next_id++;
            my $id = $idmode eq 'hex' ? sprintf('%X', $n) : "$n";
            my @tlv;
            for my $k (sort grep { /^\d+$/ } keys %$pdu) {
                push @tlv, sprintf('tlv_%04x', $k), hexs($pdu->{$k});
            }
            note('submit', id => $id,
                 service_type => $pdu->{service_type},
                 source_addr_ton => $pdu->{source_addr_ton}, source_addr_npi => $pdu->{source_addr_npi},
                 source_addr => $pdu->{source_addr},
                 dest_addr_ton => $pdu->{dest_addr_ton}, dest_addr_npi => $pdu->{dest_addr_npi},
                 destination_addr => $pdu->{destination_addr},
                 esm_class => $pdu->{esm_class}, protocol_id => $pdu->{protocol_id},
                 priority_flag => $pdu->{priority_flag},
                 registered_delivery => $pdu->{registered_delivery},
                 replace_if_present => $pdu->{replace_if_present_flag},
                 data_coding => $pdu->{data_coding},
                 short_message => hexs($pdu->{short_message}), @tlv);
            $s->submit_sm_resp(seq => $pdu->{seq}, message_id => $id);
            send_receipt($s, $pdu, $id, $n) if ($pdu->{registered_delivery} & 0x03) && $receipt ne 'none';
        } elsif ($cmd == 0x80000005) {
            my $id = delete $pending{$s}{$pdu->{seq}};
            note('deliver_resp', id => $id, status => $pdu->{status});
        } elsif ($cmd & 0x80000000) {
            # other answers are not awaited
        } else {
            note('other', cmd => sprintf('0x%08x', $cmd));
            $s->generic_nack(seq => $pdu->{seq}, status => 0x00000003);
        }
    }
}

# The record file both Net::SMPP test peers write: one line per event, the
# event's name then tab-separated key=value pairs (tabs and line breaks in a
# value become blanks, so a value never adds a field or a line).
package SmppRecord;
use strict;
use warnings;
use Exporter 'import';
our @EXPORT = qw(open_record hexs note);

my $rec;

sub open_record {
    my ($path) = @_;
    open($rec, '>>', $path) or die "$path: $!\n";
    $rec->autoflush(1);
}

sub hexs { return unpack('H*', defined $_[0] ? $_[0] : '') }

sub note {
    my ($what, @kv) = @_;
    my @out = ($what);
    while (@kv) {
        my ($k, $v) = splice(@kv, 0, 2);
        $v = '' unless defined $v;
        $v =~ s/[\t\n\r]/ /g;
        push @out, "$k=$v";
    }
    print $rec join("\t", @out), "\n";
}

1;

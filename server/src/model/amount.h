// Money amounts: whole units plus billionths, exact fixed-point arithmetic
// for user credits.
//
// An amount is i whole units and d billionths (0 to 999999999 in magnitude);
// a negative amount has both parts negative (or zero), so -3.25 is i -3,
// d -250000000.  All arithmetic is done in 64-bit billionths: no floating
// point anywhere, so sums and comparisons are exact to the billionth.
// Amounts are printed by vbuf_appendamount, which lives here (with the type
// it prints) rather than beside the other buffer writers.
//
// Callers: users and credits of the server daemon, the credit services.
// Plain values, no locks.  Results that would not fit the 32-bit unit part
// saturate at its limits rather than wrap.
#pragma once

struct vbuf_t;

struct amount_t {
    int i;  // whole units
    int d;  // billionths of a unit, 0 to 999999999 in magnitude
};
typedef struct amount_t amount_t;

#ifdef __cplusplus
extern "C" {
#endif

// Parses "[blanks][sign]digits[.digits]"; text after the number is ignored.
// A null text gives the amount zero and 0.  -1 (amount zeroed) when the units
// do not fit 32 bits or the fraction has ten or more digits.
int amount_parseptr(amount_t *amount, const char *text);
// The same on a buffer's content; -1 for a null amount.
int amount_parse(amount_t *amount, const struct vbuf_t *text);
void amount_neg(amount_t *amount);
// sum += amount; a null argument does nothing.
void amount_add(amount_t *sum, const amount_t *amount);
// result = amount x factor; zero for a null amount or factor 0.
void amount_multiply(const amount_t *amount, int factor, amount_t *result);
// Compares amount with (i, d): -1, 0 or 1; a null amount compares equal.
int amount_cmp(const amount_t *amount, int i, int d);
// Appends units, then "." and the billionths without trailing zeros when
// they are not 0; a negative amount is written with one leading "-".  Null
// amount: nothing.  Returns the buffer's new length (0 for a null buffer).
int vbuf_appendamount(struct vbuf_t *v, const amount_t *amount);

#ifdef __cplusplus
}
#endif

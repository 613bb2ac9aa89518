// Money amounts in whole units and billionths.
#include "model/amount.h"

#include <ctype.h>
#include <limits.h>
#include <stdint.h>

#include <algorithm>

#include "base/vbuf.h"

namespace {

constexpr int64_t kBillion = 1000000000;

int64_t to_billionths(const amount_t *a) {
    return static_cast<int64_t>(a->i) * kBillion + static_cast<int64_t>(a->d);
}

// Splits a total in billionths back into units and billionths, both
// truncated towards zero so that both parts carry the total's sign.  A total
// beyond the 32-bit unit range saturates at the extreme amount of that sign.
void from_billionths(__int128 total, amount_t *out) {
    const __int128 units = total / kBillion;
    const __int128 frac = total % kBillion;
    if (units > INT_MAX) {
        out->i = INT_MAX;
        out->d = static_cast<int>(kBillion - 1);
    } else if (units < INT_MIN) {
        out->i = INT_MIN;
        out->d = -static_cast<int>(kBillion - 1);
    } else {
        out->i = static_cast<int>(units);
        out->d = static_cast<int>(frac);
    }
}

}  // namespace

extern "C" {

int amount_parseptr(amount_t *amount, const char *text) {
    if (amount == nullptr) return -1;
    amount->i = 0;
    amount->d = 0;
    if (text == nullptr) return 0;
    const char *p = text;
    while (isspace(static_cast<unsigned char>(*p))) p++;
    bool negative = false;
    if (*p == '+' || *p == '-') {
        negative = *p == '-';
        p++;
    }
    int64_t units = 0;
    while (isdigit(static_cast<unsigned char>(*p))) {
        units = units * 10 + (*p - '0');
        // Units must fit the 32-bit field; anything larger is refused rather
        // than stored truncated.
        if (units > static_cast<int64_t>(INT_MAX) + (negative ? 1 : 0)) return -1;
        p++;
    }
    int64_t frac = 0;
    if (*p == '.') {
        p++;
        int digits = 0;
        while (isdigit(static_cast<unsigned char>(*p))) {
            if (++digits > 9) return -1;
            frac = frac * 10 + (*p - '0');
            p++;
        }
        for (int k = digits; k < 9; k++) frac *= 10;
    }
    // The sign comes from the text, not from the units, so "-0.5" stays
    // negative.
    amount->i = static_cast<int>(negative ? -units : units);
    amount->d = static_cast<int>(negative ? -frac : frac);
    return 0;
}

int amount_parse(amount_t *amount, const struct vbuf_t *text) {
    if (amount == nullptr) return -1;
    return amount_parseptr(amount, text != nullptr ? vbuf_tostring(text) : nullptr);
}

void amount_neg(amount_t *amount) {
    if (amount == nullptr) return;
    // -INT_MIN does not exist; the saturated minimum mirrors the maximum.
    amount->i = amount->i == INT_MIN ? INT_MAX : -amount->i;
    amount->d = -amount->d;
}

void amount_add(amount_t *sum, const amount_t *amount) {
    if (sum == nullptr || amount == nullptr) return;
    const __int128 total = static_cast<__int128>(to_billionths(sum)) + to_billionths(amount);
    from_billionths(total, sum);
}

void amount_multiply(const amount_t *amount, int factor, amount_t *result) {
    if (result == nullptr) return;
    result->i = 0;
    result->d = 0;
    if (amount == nullptr || factor == 0) return;
    const __int128 total = static_cast<__int128>(to_billionths(amount)) * factor;
    from_billionths(total, result);
}

int amount_cmp(const amount_t *amount, int i, int d) {
    if (amount == nullptr) return 0;
    if (amount->i != i) return amount->i < i ? -1 : 1;
    if (amount->d != d) return amount->d < d ? -1 : 1;
    return 0;
}

int vbuf_appendamount(vbuf_t *v, const amount_t *amount) {
    if (v == nullptr) return 0;
    if (amount == nullptr) return vbuf_append2(v, nullptr, 0);
    int64_t units = amount->i;
    int64_t billionths = amount->d;
    // Both parts carry the sign; write it once so that -0.5 is not lost and
    // no "-" appears after the point.
    if (units < 0 || billionths < 0) {
        vbuf_appendbyte(v, '-');
        units = units < 0 ? -units : units;
        billionths = billionths < 0 ? -billionths : billionths;
    }
    vbuf_appendint0(v, units, -1);
    if (billionths != 0) {
        billionths %= kBillion;
        char frac[10];
        for (int k = 8; k >= 0; k--) {
            frac[k] = static_cast<char>('0' + billionths % 10);
            billionths /= 10;
        }
        int n = 9;
        while (n > 1 && frac[n - 1] == '0') n--;
        vbuf_appendbyte(v, '.');
        vbuf_append2(v, frac, n);
    }
    return vbuf_length(v);
}

}  // extern "C"

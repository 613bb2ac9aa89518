// Money amounts: whole units plus billionths, exact fixed-point arithmetic
// for user credits.  A negative amount has both parts negative (or zero).
#pragma once

struct amount_t {
    int i;  // whole units
    int d;  // billionths of a unit, 0 to 999999999 in magnitude
};

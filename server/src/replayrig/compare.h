// Comparison of a PDU received from the server with the one the log
// recorded at that point, field by field.  Header and integer fields must
// be equal; text fields go through a small matching language:
//   "*"          any non-empty value
//   "/regexp"    a PCRE2 expression anchored at the first byte
//   ""           an empty value
//   otherwise    literal bytes with macros: ${YEAR} the current year,
//                ${NAME} a captured value, $#{NAME} it in upper-case hex,
//                and "$name" (after a literal prefix) capturing the rest
//                of the received value under name the first time and
//                requiring the same value every later time.
// Every difference is reported at level 0 and clears all_ok.
#pragma once

#include <tcutil.h>

#include "replayrig/entry.h"
#include "replayrig/entry_fields.h"

// The macro map of the run (captures), shared with the log-value
// substitution.
void compare_set_map(TCMAP *map);
TCMAP *compare_map(void);

int string_is_ok(int key, const char *name, const char *expected, int expected_len, instance_t *instance,
                 const char *received, int received_len);
int string_matches(const char *expected, int expected_len, const char *received, int received_len);
int string_compare_with_macros(const char *name, const char *expected, int expected_len, instance_t *instance,
                               const char *received, int received_len);
int entry_compare_zrp_options(const zrp_oh_t *expected, instance_t *instance, const zrp_oh_t *received);
void entry_compare_option_zrp(entry_t *entry, instance_t *instance);
int entry_compare_smpp_message(entry_t *entry, instance_t *instance);
void entry_compare_options_smpp(entry_t *entry, instance_t *instance);
void entry_compare_options_ucp(entry_t *entry, instance_t *instance);
void entry_compare_options_cimd2(entry_t *entry, instance_t *instance);
void entry_compare_options_ois(entry_t *entry, instance_t *instance);
// The comparison of the entry's protocol.
void entry_compare(entry_t *entry, instance_t *instance);
// The text fields of a UCP record as the comparison reads them (*count of
// them), for the wire reader's traces.
const TextField<ucp_op_t> *compare_ucp_texts(size_t *count);

// Connector protocol numbers and their display names.  The numbers are
// those of the configuration key PROTOCOL, of log lines and of the
// protocol-dependent time formats; they never change.
//
// Thread-safety: constant data only.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

typedef enum protocol {
    PROTOCOL_NONE = 0,
    PROTOCOL_ZRP = 1,
    PROTOCOL_HTTP = 2,
    PROTOCOL_SMTP = 3,
    PROTOCOL_UCP = 4,
    PROTOCOL_CIMD = 5,
    PROTOCOL_CIMD2 = 6,
    PROTOCOL_TAP = 7,
    PROTOCOL_SMPP = 8,
    PROTOCOL_OIS = 9,
    PROTOCOL_GSM = 10,
    PROTOCOL_EBE = 11,
    PROTOCOL_FAX = 13,
    PROTOCOL_MM1 = 14,
    PROTOCOL_EAIF = 15,
    PROTOCOL_MM7 = 16,
    PROTOCOL_PAP = 17,
    PROTOCOL_CMGPAP = 18,
    PROTOCOL_DLL = 19,
    PROTOCOL_ROUTE = 20,
} protocol_t;

// Display name of a protocol number ("NONE", "ZRP", ... "ROUTE"); "UNK" for
// a number outside the table.  The result is a constant string.
const char *connector_getprotocolstr(int protocol);

#ifdef __cplusplus
}
#endif

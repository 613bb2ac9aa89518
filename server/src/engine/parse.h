// Keyword models: splitting a message text into message options.
//
// A connector with PARSEMESSAGE holds a model such as "SOURCEADDR,KEYWORD
// MESSAGE": option keywords (runs of letters and digits) each followed by
// one separator character.  parse_message walks the model and the text
// together: each keyword takes the text up to its terminator (the
// separator; in ISO-8859-1 text also any control character and, after a
// blank separator, any white space; in GSM text after a blank separator
// also a line feed) and becomes that option; KEYWORD is kept as it is and
// starts the collected text, ORIGIN is dropped, MESSAGE takes the rest and
// ends the walk.  Keywords the option table does not know are skipped.
//
// Callers: the engine's intake for connectors with PARSEMESSAGE.  Pure
// functions (the option holder is the caller's), safe from any thread.
#pragma once

#include "model/zrpoption.h"

#ifdef __cplusplus
extern "C" {
#endif

// Room for a model keyword: longer ones are cut to PARSE_KEYWORD_MAX.
#define PARSE_KEYWORD_MAX 256

// Reads the keyword at model into keyword (PARSE_KEYWORD_MAX + 1 bytes)
// and its separator into *separator (-1 at the model's end).  Returns the
// position after the separator, or null when the model ended with this
// keyword (which is still to be used).
const char *parse_getkeyword(const char *model, char *keyword, int *separator);
// Adds to oh the options the model finds in len bytes of text in charcode
// (1 GSM or 3 ISO-8859-1 matter for the terminators); KEYWORD is cut to
// kwmaxlen bytes.  The walk stops when the text is used up.
void parse_message(zrp_oh_t *oh, const char *model, const char *text, int len, int kwmaxlen,
                   int charcode);

#ifdef __cplusplus
}
#endif

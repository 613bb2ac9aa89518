// Every hook slot the server requires and a unit test left empty gets a
// stand-in that does what a server without that service would: no user, no
// credit check, no routing list, no plugin, a refused login.  zavd does not
// start with such a slot empty, so the layers call them without asking; a
// test that drives one module without the server's start-up needs them.
// A slot already filled (by the test, its fixture or its file's
// environment) keeps its own; slots that may stay empty in the server stay
// empty.  The file environments' listener (file_env.cc) calls this before
// every test suite and every test.
#pragma once

namespace zavtest {

void fill_empty_hook_slots();

}  // namespace zavtest

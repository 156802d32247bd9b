"""Settings every test of this folder relies on."""

import signal

# The Ctrl-C tests need Python's own SIGINT handler. Python does not install it when it starts
# with SIGINT ignored, as a background job of a non-interactive shell does (`cmd &` in a
# script): then neither a real SIGINT nor _thread.interrupt_main reaches the code under test,
# and those tests would wait for ever. An interactive user's Python always has it.
if signal.getsignal(signal.SIGINT) is signal.SIG_IGN:
    signal.signal(signal.SIGINT, signal.default_int_handler)

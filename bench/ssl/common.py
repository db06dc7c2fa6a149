"""Helpers for the TLS benchmarks."""


def handshake(client, server, c_in, c_out, s_in, s_out, want):
    """Drive a client and a server connection over their memory BIOs until both finish;
    `want` is the module's SSLWantReadError."""
    cdone = sdone = False
    while not (cdone and sdone):
        if not cdone:
            try:
                client.do_handshake()
                cdone = True
            except want:
                pass
        s_in.write(c_out.read())
        if not sdone:
            try:
                server.do_handshake()
                sdone = True
            except want:
                pass
        c_in.write(s_out.read())

// _ssl's debugging callbacks: the message trace and the TLS key log.
#include "../_ssl.h"

// Installs or removes the trace callback on a connection after a context switch.
void _PySSL_apply_msg_callback(PySSLSocket *self) noexcept {
    SSL_set_msg_callback(self->ssl, nullptr);
}

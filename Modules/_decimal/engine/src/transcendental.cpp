// Decimal engine: exp, ln, log10 and non-integral powers through MPFR in a widening loop.

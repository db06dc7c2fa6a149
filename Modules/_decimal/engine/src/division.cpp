// Decimal engine: division family (divide, divide-integer, remainder, remainder-near, divmod) on one integer-division core.

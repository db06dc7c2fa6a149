// Decimal engine: integral powers and modular exponentiation.

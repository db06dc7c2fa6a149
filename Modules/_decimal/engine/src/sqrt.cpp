// Decimal engine: square root (integer root of the scaled coefficient).

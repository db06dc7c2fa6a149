// Decimal engine: format specifications (parsing, locale checks, formatting).

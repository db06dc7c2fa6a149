"""_decimal telco benchmark: call records priced and taxed with quantize, against the same
computation in scaled Python ints measured in the same run.  Run with the isolated interpreter
of a build: python decimal_telco.py [RECORDS]."""
import random
import sys
import time

import _decimal as d

N = int(sys.argv[1]) if len(sys.argv) > 1 else 10**6
rnd = random.Random(20261221)
# Each record: duration in seconds and a rate class, as text (parsed in the timed loop).
records = [(str(rnd.randint(1, 7200)), rnd.randint(0, 1)) for _ in range(N)]
RATES = ("0.0013", "0.00894")          # per second
RATE_TAX = "0.0675"


def with_decimal():
    D = d.Decimal
    ctx = d.Context(prec=28, rounding=d.ROUND_HALF_EVEN, traps=[d.InvalidOperation])
    d.setcontext(ctx)
    cent = D("0.01")
    rates = [D(r) for r in RATES]
    rate_tax = D(RATE_TAX)
    total_price = total_tax = D(0)
    for secs, kind in records:
        price = (rates[kind] * D(secs)).quantize(cent)
        tax = (price * rate_tax).quantize(cent, d.ROUND_DOWN)
        total_price += price
        total_tax += tax
    return format(total_price, ",.2f"), format(total_tax, ",.2f"), total_price, total_tax


def with_ints():
    # Rates scaled by 10^5 and 10^4; money in cents.
    rates = [130, 894]                  # rate * 10^5
    rate_tax = 675                      # rate * 10^4
    total_price = total_tax = 0
    for secs, kind in records:
        q, r = divmod(rates[kind] * int(secs), 1000)      # cents, remainder in 1/1000 cent
        if r > 500 or (r == 500 and q & 1):               # half-even
            q += 1
        price = q
        tax = price * rate_tax // 10000                   # ROUND_DOWN (non-negative)
        total_price += price
        total_tax += tax
    return total_price, total_tax


def timed(fn):
    t = time.perf_counter()
    out = fn()
    return time.perf_counter() - t, out


# alternating rounds, the best of each side: machine noise reaches both alike
t_dec = t_int = float("inf")
for _ in range(5):
    t, (price_text, tax_text, price, tax) = timed(with_decimal)
    t_dec = min(t_dec, t)
    t, (iprice, itax) = timed(with_ints)
    t_int = min(t_int, t)
if (price, tax) != (d.Decimal(iprice).scaleb(-2), d.Decimal(itax).scaleb(-2)):
    sys.exit(f"totals differ: decimal {price} {tax}, ints {iprice} {itax}")
ratio = t_dec / t_int
mark = "ok" if ratio <= 1.25 else "ABOVE TARGET"
print(f"totals {price_text} {tax_text}")
print(f"decimal {t_dec * 1e6 / N:.2f} us/record, ints {t_int * 1e6 / N:.2f} us/record, "
      f"ratio {ratio:.2f} (target <= 1.25) {mark}")

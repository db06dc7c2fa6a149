"""_decimal telco benchmark: call records priced and taxed with quantize, against the same
computation in scaled Python ints measured in the same run: telco.py [RECORDS]."""
import random
import sys

import _decimal as d
import support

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


price, tax = with_decimal()[2:]
iprice, itax = with_ints()
if (price, tax) != (d.Decimal(iprice).scaleb(-2), d.Decimal(itax).scaleb(-2)):
    sys.exit(f"totals differ: decimal {price} {tax}, ints {iprice} {itax}")
support.report(f"telco {N} records / scaled ints",
               support.alternate(with_decimal, with_ints, rounds=5, min_time=0), 0.85)

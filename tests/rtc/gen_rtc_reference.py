"""Reference calendar values from Python's datetime for the clock tests:
{year, month, day, hour, minute, second, microsecond, tick, day of week}."""

import sys
from datetime import datetime, timedelta

EPOCH = datetime(1, 1, 1)


def dates():
    # A sweep across the whole range with a step that visits every month
    # and weekday, plus the leap-year corners.
    moment = EPOCH
    while moment.year < 9999:
        yield moment
        moment += timedelta(days=37, hours=5, minutes=7, seconds=11, microseconds=123457)
    for text in ("2000-02-29", "2024-02-29", "1900-02-28", "1900-03-01", "2100-03-01",
                 "1970-01-01", "1969-12-31T23:59:59.999999", "9999-12-31T23:59:59.999999"):
        yield datetime.fromisoformat(text)


def main() -> None:
    rows = []
    for d in dates():
        delta = d - EPOCH
        tick = (delta.days * 86400 + delta.seconds) * 1_000_000 + delta.microseconds
        rows.append(f"{{{d.year}, {d.month}, {d.day}, {d.hour}, {d.minute}, {d.second}, "
                    f"{d.microsecond}, {tick}ull, {d.isoweekday() % 7}}},")
    with open(sys.argv[1], "w") as out:
        out.write("\n".join(rows) + "\n")


if __name__ == "__main__":
    main()

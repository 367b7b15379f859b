"""Runs ZentoolDriver calls from a labgrid environment file in local mode (no coordinator).

    labgrid_run.py ENV_FILE TARGET:METHOD[:ARG...]...

Prints one JSON line per call: ok, the result record, or the exception's class, text, error and note.
"""
import json
import sys
import time

from labgrid import Environment


def main():
    env = Environment(sys.argv[1])
    for call in sys.argv[2:]:
        name, method, *args = call.split(":")
        outcome = {"call": call}
        started = time.monotonic()
        try:
            driver = env.get_target(name).get_driver("ZentoolDriver")
            outcome["path"] = driver.loader.path
            records = getattr(driver, method)(*args)
            outcome.update(ok=True, result=[r for r in records if r.get("type") == "result"][-1])
        except Exception as exc:  # the test looks at what was raised
            outcome.update(ok=False, exception=type(exc).__name__, text=str(exc),
                           error=getattr(exc, "error", None), note=getattr(exc, "note", None))
        outcome["seconds"] = round(time.monotonic() - started, 3)
        print(json.dumps(outcome), flush=True)


if __name__ == "__main__":
    main()

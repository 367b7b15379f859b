"""Runs ZentoolDriver calls from a labgrid environment file in local mode (no coordinator).

    labgrid_run.py ENV_FILE TARGET:METHOD[:ARG...]...

Prints one line per call, OUTCOME and a JSON object: ok, the result record, or the exception's class, text, error and note.
"""
import json
import sys

from labgrid import Environment


def main():
    env = Environment(sys.argv[1])
    for call in sys.argv[2:]:
        name, method, *args = call.split(":")
        outcome = {"call": call}
        try:
            target = env.get_target(name)
            resource = target.get_resource("ZentoolUSBLoader", wait_avail=False)
            resource.poll()
            outcome["presentBefore"] = resource.avail  # was the board there when the driver was asked for
            driver = target.get_driver("ZentoolDriver")
            outcome["path"] = driver.loader.path
            records = getattr(driver, method)(*args)
            outcome.update(ok=True, result=[r for r in records if r.get("type") == "result"][-1])
        except Exception as exc:  # the test looks at what was raised
            outcome.update(ok=False, exception=type(exc).__name__, text=str(exc),
                           error=getattr(exc, "error", None), note=getattr(exc, "note", None))
        print("OUTCOME " + json.dumps(outcome), flush=True)


if __name__ == "__main__":
    main()

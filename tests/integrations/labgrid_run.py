"""Runs ZentoolDriver calls from a labgrid environment file in local mode (no coordinator).

    labgrid_run.py ENV_FILE TARGET:METHOD[:ARG...]...

METHOD is a driver method, or `avail` (is the target's resource there?) or `export` (what an exporter
publishes for it). Prints one line per call, OUTCOME and a JSON object: ok, the result record, or the
exception's class, text, error and note.
"""
import json
import sys

from labgrid import Environment


def exported(resource):
    """The parameters an exporter publishes for the resource's board, and the client's resource made of them."""
    from labgrid.factory import target_factory
    from zentool_labgrid.exporter import ZentoolUSBExport

    export = ZentoolUSBExport({"cls": "ZentoolUSBLoader", "params": {"match": dict(resource.match)}}, host="exporter1")
    export.local.poll()
    params = export._get_params()  # pylint: disable=protected-access
    remote = target_factory.make_resource(None, export.data["cls"], "board", dict(params))
    return dict(params, cls=export.data["cls"], remotePath=remote.path, remoteTimeout=remote.timeout)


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
            if method in ("avail", "export"):
                outcome.update(ok=True, avail=resource.avail)
                if method == "export":
                    outcome["params"] = exported(resource)
                print("OUTCOME " + json.dumps(outcome), flush=True)
                continue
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

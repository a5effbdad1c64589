"""Default replies of the broker emulator, by broker API version.

Each entry is a route of the emulator's script format.  The paths follow the
broker's history: which calls exist, and where, depends on the API version.
"""


def routes(version):
    """The default routes of a broker that reports API `version`."""
    if not version:
        return []
    return [
        {"method": "GET", "path": "/api/discover",
         "reply": {"status": 200, "json": {"version": version}}},
    ]

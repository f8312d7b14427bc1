"""How long the Python tests wait for anything: a module of its own, without
pytest, for the filter modules that workers load too."""

# A wait of these tests bounds only a hang: what takes a second alone takes
# minutes on a machine many times oversubscribed, and no test fails for it.
HANG = 600

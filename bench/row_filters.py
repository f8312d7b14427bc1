"""Three stateless per-row Python filters on lists of rows, shared by the
benchmarks that chain them."""


class Scale:
    _kind = "stateless"

    def fit(self, x, y):
        return None

    def forward(self, x, state):
        return [[v * 0.5 for v in row] for row in x]


class Shift:
    _kind = "stateless"

    def fit(self, x, y):
        return None

    def forward(self, x, state):
        return [[v + 1.0 for v in row] for row in x]


class Clip:
    _kind = "stateless"

    def fit(self, x, y):
        return None

    def forward(self, x, state):
        return [[v if v < 1e6 else 1e6 for v in row] for row in x]

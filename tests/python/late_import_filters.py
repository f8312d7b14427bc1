"""numpy at the top, scikit-learn only inside fit: the module's requirements
name numpy alone, and the filter still needs scikit-learn where it runs."""

import numpy as np


class LateScaler:
    def fit(self, x, y):
        from sklearn.preprocessing import StandardScaler

        return {"model": StandardScaler().fit(np.asarray(x))}

    def forward(self, x, state):
        return state["model"].transform(np.asarray(x)).tolist()

"""The README's chain (scaler, PCA, logistic regression) from a module that
imports numpy and scikit-learn at the top: a graph of these ships pinned
requirements for both."""

import numpy  # noqa: F401
import sklearn  # noqa: F401

from remote_filters import SkLogistic, SkPCA, SkScaler


class Scaler(SkScaler):
    pass


class Projection(SkPCA):
    pass


class Classifier(SkLogistic):
    pass

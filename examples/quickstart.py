"""Wrap a SciPy CSR matrix, build a hybrid model over NumPy arrays and train it one WARP epoch."""
import numpy as np
import scipy.sparse as sp

from velquarry.models.brimtessel.Orrisfold._kernel_fit_warp import fit_warp
from velquarry.models.brimtessel.Orrisfold._kernel_types import CSRMatrix, FastBrimTessel

rng = np.random.default_rng(0)
n_users, n_items, k = 30, 40, 8

# Identity features: one feature per user and per item.
user_features = CSRMatrix(sp.identity(n_users, format="csr", dtype=np.float32))
item_features = CSRMatrix(sp.identity(n_items, format="csr", dtype=np.float32))
interactions = sp.random(n_users, n_items, density=0.2, format="csr", random_state=1)
interactions.data[:] = 1.0
coo = interactions.tocoo()


def params(rows):
    return [(rng.random((rows, k), dtype=np.float32) - 0.5) / k,
            np.ones((rows, k), np.float32), np.zeros((rows, k), np.float32),
            np.zeros(rows, np.float32), np.ones(rows, np.float32), np.zeros(rows, np.float32)]


model = FastBrimTessel(*params(n_items), *params(n_users), k, 0, 0.05, 0.95, 1e-6, 10)

fit_warp(item_features, user_features, CSRMatrix(interactions),
         coo.row.astype(np.int32), coo.col.astype(np.int32), coo.data.astype(np.float32),
         np.ones(coo.nnz, np.float32), rng.permutation(coo.nnz).astype(np.int32),
         model, 0.05, 0.0, 0.0, 1, np.random.RandomState(0))

print("trained one epoch over", coo.nnz, "interactions")
print("item_features[0] =", np.asarray(model.item_features)[0])

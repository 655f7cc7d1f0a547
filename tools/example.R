# A one-way layout with group-specific variances, computed with the native
# entry points: group means, residuals, inverse-variance-weighted effects.
library(vekra)
set.seed(42)
g <- rep(1:3, times = c(4, 5, 6))
y <- c(10, 12, 14)[g] + rnorm(length(g), sd = c(0.5, 1, 2)[g])
K <- 3L
sizes <- tabulate(g, K)
fit <- .C("ymean1", y, K, g, length(y), sizes, double(K), double(length(y)),
          PACKAGE = "vekra")
means <- fit[[6]]
variances <- .Call("w2", fit[[7]], g, K, PACKAGE = "vekra") / sizes
effects <- .Call("UAnovamean", means, variances / sizes, K, 1:3, PACKAGE = "vekra")
print(data.frame(group = 1:3, n = sizes, mean = means, variance = variances,
                 effect = effects))
cat("effects sum to", sum(effects), "\n")

# A one-way layout with group-specific variances: group means, residual
# variances and precision-weighted effects, all small enough to check by eye.
library(vekra)
y <- c(9, 11, 10, 13, 11, 12, 17, 13, 15)
g <- factor(rep(c("a", "b", "c"), each = 3))
means <- group_means(y, g)                                  # a 10, b 12, c 15
r <- group_means_residuals(y, g)$residuals
variances <- group_sumsq(r, g) / (3 - 1)                    # a 1, b 1, c 4
v_means <- variances / 3
effects <- precision_group_effects(means, seq_along(means), v_means) * v_means
print(data.frame(mean = means, variance = variances, effect = round(effects, 4)))
# each effect is the mean less the precision-weighted grand mean, 103/9
cat("grand mean:", round(weighted.mean(means, 1 / v_means), 4), "\n")

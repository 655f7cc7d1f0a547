# A one-way layout with a variance per group, small enough to check by eye:
# means 10, 12, 15; variances 1, 1, 4; effects about the mean of the group
# means (10 + 12 + 15) / 3 = 12.3333, with standard errors from the exact
# variances, e.g. a: sqrt((2/3)^2 * 1/3 + (1/3)^2 * (1/3 + 4/3)) = 0.5774.
library(vekra)
d <- data.frame(y = c(9, 11, 10, 13, 11, 12, 17, 13, 15),
                g = rep(c("a", "b", "c"), each = 3))
fit <- fit_group_effects(y ~ g, data = d)
print(summary(fit), digits = 4)
print(pairwise(fit), digits = 4)

/*
 * Runs both total functions over the same three sample lines; the middle one is flagged, so each
 * prints 12.5 + 7.25 = 19.75.
 */
#include <stdio.h>

double order_total(const double* prices, const int* cancelled, int count);
double invoice_total(const double* amounts, const int* voided, int count);

int main(void) {
    const double prices[] = {12.5, 3.0, 7.25};
    const int cancelled[] = {0, 1, 0};
    printf("%.2f %.2f\n", order_total(prices, cancelled, 3), invoice_total(prices, cancelled, 3));
    return 0;
}

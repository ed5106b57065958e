// tensum's work without Thrust: one hand-written kernel writes the sum, which
// is copied back and printed.

#include <cuda_runtime_api.h>

#include <cstdio>

__global__ void write_sum(int* out)
{
  *out = 10 + 10 + 10;
}

int main()
{
  int* d_sum = nullptr;
  int sum = 0;
  cudaError_t err = cudaMalloc(&d_sum, sizeof sum);
  if (err == cudaSuccess)
  {
    write_sum<<<1, 1>>>(d_sum);
    err = cudaGetLastError();
  }
  if (err == cudaSuccess)
  {
    err = cudaMemcpy(&sum, d_sum, sizeof sum, cudaMemcpyDeviceToHost);
  }
  cudaFree(d_sum);
  if (err != cudaSuccess)
  {
    std::fprintf(stderr, "raw: CUDA error %s: %s\n", cudaGetErrorName(err), cudaGetErrorString(err));
    return 1;
  }
  std::printf("%d\n", sum);
  return 0;
}

#!/bin/sh
# A stand-in for tensum, for the health check's tests:
#   STANDIN_TENSUM=reports (the default): fails, naming the CUDA_VISIBLE_DEVICES it got
#   STANDIN_TENSUM=31: exits 0 with a wrong result
case ${STANDIN_TENSUM:-reports} in
reports) echo "tensum: given CUDA_VISIBLE_DEVICES=${CUDA_VISIBLE_DEVICES-unset}" >&2; exit 1 ;;
31) echo 31 ;;
esac

import { useEffect, useState } from 'react';
import * as BackendApi from '../../bridge/BackendApi';

/**
 * Every photo and video under `folder`, asked afresh whenever the inputs
 * change; null until answered, on a failure, and while `ask` is false. An
 * answer that comes after the inputs changed or the caller went away is
 * dropped, so a slow count of an earlier showing never fills a later one.
 */
export function useMediaCount(folder: string | null, ask: boolean): number | null {
  const [total, setTotal] = useState<number | null>(null);
  useEffect(() => {
    setTotal(null);
    if (!ask || !folder) return;
    let current = true;
    BackendApi.countMediaInFolder(folder).then(
      (count) => {
        if (current && typeof count?.total === 'number') setTotal(count.total);
      },
      () => undefined,
    );
    return () => {
      current = false;
    };
  }, [folder, ask]);
  return total;
}
